#include "modules/config/secret.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "libs/text/trim.h"
#include "modules/db/db.h"

namespace taskwren::config {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Binds a sealed value to its purpose, so the same key could protect other
// columns later without one value passing for another.
constexpr std::string_view kAAD = "taskwren/configs.llm_api_key";

using Key = std::array<unsigned char, kKeySize>;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::string ErrnoText(int err) { return std::strerror(err); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Reads the key file. nullopt-like: kind "missing" when it does not exist.
Result<Key> ReadKeyFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    int err = errno;
    return Fail("open llm key file: " + ErrnoText(err), err == ENOENT ? "missing" : "");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail("stat llm key file: " + ErrnoText(errno));
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeySize)) {
    return Fail("llm key file is not a " + std::to_string(kKeySize) + "-byte file");
  }
  Key key{};
  size_t got = 0;
  while (got < kKeySize) {
    ssize_t n = ::read(fd.get(), key.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      OPENSSL_cleanse(key.data(), key.size());
      return Fail("read llm key file: " + (n < 0 ? ErrnoText(errno) : std::string("short read")));
    }
    got += static_cast<size_t>(n);
  }
  return key;
}

void SyncDir(const std::string& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) ::fsync(d.get());
}

// Writes a fresh key under a temporary name and links it into place, so a
// reader never sees a half-written file and a concurrent creator (another
// process) never overwrites ours: the loser of link() reads the winner's.
Result<Key> CreateKeyFile(const std::string& path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  std::string tmpl = (std::filesystem::path(dir) / ".taskwren.key.XXXXXX").string();
  Fd fd(::mkstemp(tmpl.data()));  // mode 0600
  if (fd.get() < 0) return Fail("create llm key file: " + ErrnoText(errno));
  ::fchmod(fd.get(), 0600);
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    ::unlink(tmpl.c_str());
    return Fail("create llm key file: no random bytes");
  }
  size_t put = 0;
  while (put < kKeySize) {
    ssize_t n = ::write(fd.get(), key.data() + put, kKeySize - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      OPENSSL_cleanse(key.data(), key.size());
      ::unlink(tmpl.c_str());
      return Fail("write llm key file: " + ErrnoText(err));
    }
    put += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) {
    int err = errno;
    OPENSSL_cleanse(key.data(), key.size());
    ::unlink(tmpl.c_str());
    return Fail("sync llm key file: " + ErrnoText(err));
  }
  ::close(fd.release());
  if (::link(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    OPENSSL_cleanse(key.data(), key.size());
    if (err == EEXIST) return ReadKeyFile(path);
    return Fail("place llm key file: " + ErrnoText(err));
  }
  ::unlink(tmpl.c_str());
  SyncDir(dir);
  return key;
}

// Read on every use rather than cached: the file is tiny, and a cache would
// keep sealing under a key whose file someone removed.
std::mutex g_key_file_mu;

Result<Key> LoadKey(const std::string& path, bool create) {
  if (path.empty()) return Fail("llm key file: the database path is not set");
  std::lock_guard lk(g_key_file_mu);
  Result<Key> key = ReadKeyFile(path);
  if (!key && key.error().Is("missing") && create) key = CreateKeyFile(path);
  return key;
}

std::string Base64Encode(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return Fail("sealed value: bad base64 length");
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || (c == '=' && i + 2 >= text.size());
    if (!ok) return Fail("sealed value: bad base64");
  }
  size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  std::string out(text.size() / 4 * 3, '\0');
  int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (len < 0 || static_cast<size_t>(len) < pad) return Fail("sealed value: bad base64");
  out.resize(static_cast<size_t>(len) - pad);
  return out;
}

Result<std::string> Seal(const Key& key, std::string_view plain) {
  std::string buf(kNonceSize + plain.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(buf.data());
  auto* ct = nonce + kNonceSize;
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return Fail("seal llm api key: no random bytes");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int total = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAAD.data()),
                        static_cast<int>(kAAD.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1) {
    return Fail("seal llm api key: cipher failed");
  }
  total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), ct + total, &len) != 1) return Fail("seal llm api key: cipher failed");
  total += len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), ct + total) != 1) {
    return Fail("seal llm api key: cipher failed");
  }
  std::string out(kSealedPrefix);
  out += Base64Encode(nonce, buf.size());
  OPENSSL_cleanse(buf.data(), buf.size());
  return out;
}

Result<std::string> Open(const Key& key, std::string_view sealed) {
  auto raw = Base64Decode(sealed.substr(kSealedPrefix.size()));
  if (!raw) return std::unexpected(raw.error());
  if (raw->size() < kNonceSize + kTagSize) return Fail("sealed value: too short");
  const auto* nonce = reinterpret_cast<const unsigned char*>(raw->data());
  const auto* ct = nonce + kNonceSize;
  const size_t ct_len = raw->size() - kNonceSize - kTagSize;
  std::string tag = raw->substr(kNonceSize + ct_len);
  std::string plain(ct_len, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAAD.data()),
                        static_cast<int>(kAAD.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, ct,
                        static_cast<int>(ct_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Fail("open llm api key: cipher failed");
  }
  int total = len;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + total, &len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Fail("open llm api key: authentication failed (wrong key file or damaged value)");
  }
  total += len;
  plain.resize(static_cast<size_t>(total));
  return plain;
}

}  // namespace

std::string KeyFilePathFor(const std::string& db_path) {
  if (db_path.empty()) return {};
  return (std::filesystem::path(db_path).parent_path() / std::string(kKeyFileName)).string();
}

std::string KeyFilePath() { return KeyFilePathFor(db::DBPath()); }

namespace {

struct StoredKeyRow {
  int64_t ID = 0;
  std::string Value;
  static const orm::Table<StoredKeyRow>& OrmTable() {
    static const orm::Table<StoredKeyRow> t = orm::Table<StoredKeyRow>("")
                                                  .Column(&StoredKeyRow::ID, "id", "integer")
                                                  .Column(&StoredKeyRow::Value, "value", "text");
    return t;
  }
};

}  // namespace

Status SealStoredAPIKeys(const orm::Session& db, const std::string& key_path) {
  auto has = db.HasTable("configs");
  if (!has) return Fail(Error::Wrap("seal stored llm api keys", has.error()));
  if (!*has) return {};
  for (const char* column : {"llm_api_key", "prediction_llm_api_key"}) {
    auto present = db.HasColumn("configs", column);
    if (!present) return Fail(Error::Wrap("seal stored llm api keys", present.error()));
    if (!*present) continue;
    // Raw SQL: soft-deleted rows hold their key on disk as well.
    auto rows = db.RawScan<StoredKeyRow>(std::string("SELECT id, ") + column + " AS value FROM configs WHERE " +
                                         column + " IS NOT NULL AND substr(" + column +
                                         ", 1, 7) <> 'enc:v1:'");
    if (!rows) return Fail(Error::Wrap(std::string("load plain keys of ") + column, rows.error()));
    for (const StoredKeyRow& row : *rows) {
      std::string_view plain = text::TrimSpace(row.Value);
      if (plain.empty() || IsSealed(plain)) continue;
      auto sealed = SealWithKeyFile(key_path, plain);
      if (!sealed) return Fail(Error::Wrap("seal stored llm api key", sealed.error()));
      // Only while the row still holds what was read; the row time is not
      // moved, the setting did not change.
      auto r = db.Exec(std::string("UPDATE configs SET ") + column + " = ? WHERE id = ? AND " + column + " = ?",
                       *sealed, row.ID, row.Value);
      if (!r) return Fail(Error::Wrap(std::string("seal stored llm api key in ") + column, r.error()));
    }
  }
  return {};
}

void InstallStoredKeySealing() {
  db::SetAfterMigrations([](const orm::DB& db, const std::string& db_path) {
    return SealStoredAPIKeys(db, KeyFilePathFor(db_path));
  });
}

bool IsSealed(std::string_view stored) { return stored.starts_with(kSealedPrefix); }

Result<std::string> SealWithKeyFile(const std::string& key_path, std::string_view plain) {
  if (plain.empty()) return std::string();
  auto key = LoadKey(key_path, /*create=*/true);
  if (!key) return std::unexpected(key.error());
  auto sealed = Seal(*key, plain);
  OPENSSL_cleanse(key->data(), key->size());
  return sealed;
}

Result<std::string> OpenWithKeyFile(const std::string& key_path, std::string_view stored) {
  if (!IsSealed(stored)) return std::string(stored);
  auto key = LoadKey(key_path, /*create=*/false);
  if (!key) return std::unexpected(key.error());
  auto plain = Open(*key, stored);
  OPENSSL_cleanse(key->data(), key->size());
  return plain;
}

Result<std::string> SealAPIKey(std::string_view plain) { return SealWithKeyFile(KeyFilePath(), plain); }

Result<std::string> OpenAPIKey(std::string_view stored) { return OpenWithKeyFile(KeyFilePath(), stored); }

}  // namespace taskwren::config
