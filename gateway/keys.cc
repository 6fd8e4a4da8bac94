#include "gateway/keys.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>

#include "libs/text/trim.h"

namespace taskwren::gateway {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

using text::TrimASCIISpace;

// One line without its end, and the text after it.
std::string_view NextLine(std::string_view& s) {
  size_t nl = s.find('\n');
  std::string_view line = nl == std::string_view::npos ? s : s.substr(0, nl);
  s = nl == std::string_view::npos ? std::string_view{} : s.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (!IsSpace(c)) clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out(clean.size() / 4 * 3, '\0');
  if (clean.empty()) return out;
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (clean.back() == '=') ++pad;
  if (clean.size() >= 2 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// A block starting at a "-----BEGIN " at the beginning of a line.
std::optional<PemBlock> TryBlock(std::string_view at, std::string_view* after) {
  std::string_view s = at.substr(kBegin.size());
  std::string_view first = NextLine(s);
  if (first.size() < kDashes.size() || first.substr(first.size() - kDashes.size()) != kDashes) return std::nullopt;
  PemBlock block;
  block.type = std::string(first.substr(0, first.size() - kDashes.size()));
  // Headers: "Key: value" lines up to a blank line.
  std::string_view probe = s;
  std::vector<std::string> headers;
  while (!probe.empty()) {
    std::string_view line_rest = probe;
    std::string_view line = NextLine(line_rest);
    if (line.find(':') == std::string_view::npos) break;
    headers.emplace_back(TrimASCIISpace(line));
    probe = line_rest;
  }
  if (!headers.empty()) {
    std::string_view blank_rest = probe;
    if (TrimASCIISpace(NextLine(blank_rest)).empty()) probe = blank_rest;
    s = probe;
    block.headers = std::move(headers);
  }
  const std::string end_line = std::string(kEnd) + block.type + std::string(kDashes);
  size_t end = s.find(end_line);
  if (end == std::string_view::npos || (end > 0 && s[end - 1] != '\n')) return std::nullopt;
  auto bytes = DecodeBase64(s.substr(0, end));
  if (!bytes) return std::nullopt;
  block.bytes = std::move(*bytes);
  std::string_view tail = s.substr(end + end_line.size());
  NextLine(tail);
  if (after) *after = tail;
  return block;
}

std::string GoKeyTypeName(int id) {
  switch (id) {
    case EVP_PKEY_EC:
      return "*ecdsa.PrivateKey";
    case EVP_PKEY_X25519:
    case EVP_PKEY_X448:
      return "*ecdh.PrivateKey";
    case EVP_PKEY_DSA:
      return "*dsa.PrivateKey";
    default: {
      const char* name = OBJ_nid2sn(id);
      return name ? std::string("*") + name : "unknown";
    }
  }
}

}  // namespace

std::string OpenSSLErrors(std::string_view fallback) {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

std::optional<PemBlock> DecodePem(std::string_view data, std::string_view* rest) {
  size_t pos = 0;
  while (true) {
    size_t at = data.find(kBegin, pos);
    if (at == std::string_view::npos) return std::nullopt;
    if (at == 0 || data[at - 1] == '\n') {
      std::string_view after;
      if (auto block = TryBlock(data.substr(at), &after)) {
        if (rest) *rest = after;
        return block;
      }
    }
    pos = at + kBegin.size();
  }
}

Result<PKeyPtr> privateKeyFromPEM(std::string_view pem) {
  auto block = DecodePem(pem);
  if (!block) return Fail("cannot parse private key");
  const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  const long len = static_cast<long>(block->bytes.size());
  ERR_clear_error();
  if (block->type == "PRIVATE KEY") {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
    if (!info) return Fail("x509: failed to parse private key: " + OpenSSLErrors("malformed PKCS #8 data"));
    PKeyPtr key(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!key) return Fail("x509: failed to parse private key: " + OpenSSLErrors("unknown key algorithm"));
    const int id = EVP_PKEY_get_id(key.get());
    if (id != EVP_PKEY_ED25519 && id != EVP_PKEY_RSA) {
      return Fail("unsupported private key type " + GoKeyTypeName(id));
    }
    return key;
  }
  if (block->type == "RSA PRIVATE KEY") {
    PKeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    if (!key) return Fail("x509: failed to parse PKCS #1 private key: " + OpenSSLErrors("malformed data"));
    return key;
  }
  return Fail("Not support Private Key type: " + block->type);
}

Result<X509Ptr> certFromPEM(std::string_view pem) {
  auto block = DecodePem(pem);
  if (!block) return Fail("cannot load pem cert");
  const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  ERR_clear_error();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size())));
  if (!cert) return Fail("x509: malformed certificate: " + OpenSSLErrors("parse error"));
  return cert;
}

std::vector<std::string> CertificatesFromPEM(std::string_view data) {
  std::vector<std::string> out;
  std::string_view rest = data;
  while (auto block = DecodePem(rest, &rest)) {
    if (block->type != "CERTIFICATE" || !block->headers.empty()) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size())));
    if (!cert) continue;
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio && PEM_write_bio_X509(bio, cert.get()) == 1) {
      char* mem = nullptr;
      long n = BIO_get_mem_data(bio, &mem);
      out.emplace_back(mem, static_cast<size_t>(n));
    }
    BIO_free(bio);
  }
  ERR_clear_error();
  return out;
}

std::string SubjectSerialNumber(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  if (!name) return {};
  int idx = X509_NAME_get_index_by_NID(name, NID_serialNumber, -1);
  if (idx < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  if (!data) return {};
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

Result<std::string> SignRaw(EVP_PKEY* key, std::string_view msg) {
  ERR_clear_error();
  const auto* m = reinterpret_cast<const unsigned char*>(msg.data());
  if (EVP_PKEY_get_id(key) == EVP_PKEY_ED25519) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    std::string sig;
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestSign(ctx, nullptr, &len, m, msg.size()) == 1;
    if (ok) {
      sig.resize(len);
      ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, m, msg.size()) == 1;
      sig.resize(len);
    }
    EVP_MD_CTX_free(ctx);
    if (!ok) return Fail("ed25519 sign: " + OpenSSLErrors("signing failed"));
    return sig;
  }
  if (EVP_PKEY_get_id(key) == EVP_PKEY_RSA) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = 0;
    std::string sig;
    // No signature digest set: the padded message is the bytes themselves.
    bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_sign(ctx, nullptr, &len, m, msg.size()) == 1;
    if (ok) {
      sig.resize(len);
      ok = EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, m, msg.size()) == 1;
      sig.resize(len);
    }
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return Fail("crypto/rsa: " + OpenSSLErrors("signing failed"));
    return sig;
  }
  return Fail("unsupported private key type " + GoKeyTypeName(EVP_PKEY_get_id(key)));
}

bool VerifyRaw(X509* cert, std::string_view msg, std::string_view signature) {
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  if (!pub) return false;
  const auto* m = reinterpret_cast<const unsigned char*>(msg.data());
  const auto* s = reinterpret_cast<const unsigned char*>(signature.data());
  bool ok = false;
  if (EVP_PKEY_get_id(pub) == EVP_PKEY_ED25519) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pub) == 1 &&
         EVP_DigestVerify(ctx, s, signature.size(), m, msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
  } else if (EVP_PKEY_get_id(pub) == EVP_PKEY_RSA) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
    ok = ctx && EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_verify(ctx, s, signature.size(), m, msg.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
  }
  ERR_clear_error();
  return ok;
}

}  // namespace taskwren::gateway
