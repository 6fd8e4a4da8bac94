/*
 * Drives the binary under test from end-to-end tests. It spawns the binary either as a long-lived
 * Server or through RunToExit, with its output sent to files, and talks to it with one-shot
 * loopback HTTP/1.1 requests through Send. Send writes the whole request, reads until the peer
 * closes or the deadline passes, then parses the buffered bytes and skips interim 1xx heads.
 * Server owns its child: Running and Stop reap it and record wait_status_, and the destructor
 * stops it before removing a directory it made. SmallDisk's FillUntil and Unfill share one filler
 * file inside its tmpfs directory.
 */
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace taskwren::e2e {
namespace {

// ASCII case-insensitive comparison; the unsigned char cast keeps tolower defined for bytes above
// 127.
bool IEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Each chunk is a hex size line, the data, then CRLF, so "5\r\nhello\r\n0\r\n\r\n" gives "hello".
// strtoul stops at the first non-hex character, so chunk extensions are ignored. Trailers are
// dropped, and a truncated last chunk keeps only the bytes that arrived.
std::string DecodeChunked(const std::string& raw) {
  std::string out;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t eol = raw.find("\r\n", pos);
    if (eol == std::string::npos) break;
    size_t n = std::strtoul(raw.substr(pos, eol - pos).c_str(), nullptr, 16);
    pos = eol + 2;
    if (n == 0) break;
    out.append(raw, pos, n);
    // Skips the chunk's data and the CRLF that ends it.
    pos += n + 2;
  }
  return out;
}

}  // namespace

// First match in arrival order wins. A header that is present with an empty value cannot be told
// apart from an absent one.
std::string Response::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return "";
}

// Gives every value of a repeated header, in arrival order.
std::vector<std::string> Response::HeaderValues(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) out.push_back(v);
  }
  return out;
}

namespace {
// Reserves room for a final answer's whole body once its head has arrived;
// true when it is sized (or cannot be: an interim answer, no length).
bool ReserveForBody(std::string& raw) {
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  // "HTTP/1.1 1" is the 10-byte prefix of any 1xx status line.
  if (raw.compare(0, 10, "HTTP/1.1 1") == 0) return true;
  std::string head = raw.substr(0, end);
  for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The leading CRLF anchors the match to the start of a header line. 17 is the needle's length: 2
  // for the CRLF plus 15 for "content-length:".
  const size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return true;
  const size_t length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  // The 1 GiB cap keeps a bogus length from forcing a huge allocation.
  if (length <= (size_t{1} << 30)) raw.reserve(end + 4 + length);
  return true;
}
}  // namespace

// A failed socket or connect, or a reply with no complete head, gives status 0. WaitReady reads
// status 0 as "no answer yet".
Response Send(int port, const Request& req, std::chrono::milliseconds timeout) {
  Response resp;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return resp;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return resp;
  }
  std::string out = req.method + " " + req.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  bool has_len = false;
  for (const auto& [k, v] : req.headers) {
    out += k + ": " + v + "\r\n";
    if (IEquals(k, "content-length")) has_len = true;
  }
  // Adds a length when the caller gave none, so an empty POST still sends "Content-Length: 0".
  if (!has_len && (!req.body.empty() || req.method == "POST" || req.method == "PUT")) {
    out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  // Closing after the reply lets the read loop end on EOF instead of waiting for the timeout.
  out += "Connection: close\r\n\r\n";
  out += req.body;
  size_t sent = 0;
  while (sent < out.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test. After a send error, whatever reply arrives is still read.
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  bool sized = false;
  while (true) {
    // The remaining time is recomputed on each pass, so the deadline bounds the whole read, not
    // each poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
    // Once the head is in, room for the whole answer: a large body would
    // otherwise be copied at every doubling of the buffer.
    if (!sized) sized = ReserveForBody(raw);
  }
  ::close(fd);
  // Skip interim 1xx answers.
  size_t start = 0;
  while (true) {
    size_t hdr_end = raw.find("\r\n\r\n", start);
    if (hdr_end == std::string::npos) return resp;
    std::istringstream head(raw.substr(start, hdr_end - start));
    std::string line;
    std::getline(head, line);
    resp = Response{};
    // The status is taken from characters 9 to 11 of a line such as "HTTP/1.1 200 OK". A line
    // shorter than 12 characters leaves the status at 0.
    if (line.size() >= 12) resp.status = std::atoi(line.substr(9, 3).c_str());
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      resp.headers.emplace_back(line.substr(0, colon), v);
    }
    start = hdr_end + 4;
    // For an interim answer, parsing resumes at the head that follows this one.
    if (resp.status >= 100 && resp.status < 200) continue;
    if (IEquals(resp.Header("Transfer-Encoding"), "chunked")) {
      resp.body = DecodeChunked(raw.substr(start));
    } else if (!resp.Header("Content-Length").empty()) {
      // substr clamps, so a body shorter than its declared length keeps only the bytes that
      // arrived.
      resp.body = raw.substr(start, std::strtoul(resp.Header("Content-Length").c_str(), nullptr, 10));
    } else {
      resp.body = raw.substr(start);
    }
    return resp;
  }
}

Response Get(int port, const std::string& target, std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  r.target = target;
  r.headers = std::move(headers);
  return Send(port, r);
}

Response PostJSON(int port, const std::string& target, const std::string& body,
                  std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  r.method = "POST";
  r.target = target;
  r.headers = std::move(headers);
  // This header is appended after the caller's, so a caller-supplied Content-Type ends up sent
  // twice.
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body;
  return Send(port, r);
}

// Binding to port 0 lets the kernel pick a free port, which is then read back. The socket is
// closed before returning, so another process may take the port before the server binds it.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::string MakeTempDir(const std::string& prefix) {
  // mkdtemp replaces the trailing XXXXXX in place, so it needs the mutable NUL-terminated copy
  // made below.
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return std::string(buf.data());
}

// A file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string BinaryPath() {
  const char* p = std::getenv("TASKWREN_BIN");
  if (p == nullptr || *p == '\0') throw std::runtime_error("TASKWREN_BIN is not set");
  return p;
}

namespace {

// Drops to uid/gid in a child; false when that failed.
bool DropTo(int uid, int gid) {
  // Groups are cleared and the gid is set before setuid, because after setuid the process can no
  // longer change them. An id of -1 leaves that id unchanged.
  if (gid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(gid)) != 0)) return false;
  if (uid >= 0 && ::setuid(static_cast<uid_t>(uid)) != 0) return false;
  return true;
}

pid_t Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& out_path, const std::string& err_path, const rlimit* open_files = nullptr,
            int uid = -1, int gid = -1) {
  // In the child, the log files are opened before the identity drop, so they are created as the
  // test's user. Exit 126 marks a failed drop and 127 a failed exec.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (open_files) ::setrlimit(RLIMIT_NOFILE, open_files);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!DropTo(uid, gid)) ::_exit(126);
    // Entries overwrite same-named variables inherited from the test process.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::string bin = BinaryPath();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(bin.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

ExitResult RunToExit(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                     std::chrono::milliseconds timeout) {
  std::string dir = MakeTempDir("taskwren_run");
  ExitResult res;
  pid_t pid = Spawn(args, env, dir + "/out", dir + "/err");
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    // The child is polled every 10 ms. Past the deadline it is killed and reaped, and status -1
    // marks the time-out.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child ended by a signal also keeps the default status of -1.
  if (status != -1 && WIFEXITED(status)) res.status = WEXITSTATUS(status);
  res.out = ReadFile(dir + "/out");
  res.err = ReadFile(dir + "/err");
  std::filesystem::remove_all(dir);
  return res;
}

std::string Sqlite(const std::string& db, const std::string& sql, int timeout_ms) {
  const std::string timeout = ".timeout " + std::to_string(timeout_ms);
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execlp("sqlite3", "sqlite3", "-cmd", timeout.c_str(), db.c_str(), sql.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // The pipe is drained to EOF before waitpid, so the child cannot block on a full pipe while the
  // parent waits for it.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("sqlite3 failed on: " + sql);
  return out;
}

Server::Server(ServerOptions opts) {
  if (opts.dir.empty()) {
    dir_ = MakeTempDir();
    own_dir_ = true;
  } else {
    dir_ = opts.dir;
  }
  std::filesystem::create_directories(dbpath());
  std::filesystem::create_directories(fspath());
  std::vector<std::string> args;
  if (opts.port_args.empty()) {
    // With no port_args, a requested port is used if given, otherwise a free one.
    port_ = opts.port != 0 ? opts.port : FreePort();
    args = {"-port", std::to_string(port_)};
  } else {
    // With caller-spelled arguments, port_ is only what the options say, so opts.port must match
    // those arguments.
    port_ = opts.port;
    args = opts.port_args;
  }
  args.insert(args.end(), {"-dbpath", dbpath(), "-fspath", fspath()});
  args.insert(args.end(), opts.extra_args.begin(), opts.extra_args.end());
  // The limit is applied only when a hard limit is set; otherwise the child keeps the inherited
  // limits.
  rlimit open_files{static_cast<rlim_t>(opts.open_files_soft), static_cast<rlim_t>(opts.open_files_hard)};
  pid_ = Spawn(args, opts.env, dir_ + "/stdout.log", dir_ + "/stderr.log",
               opts.open_files_hard ? &open_files : nullptr, opts.run_as_uid, opts.run_as_gid);
}

Server::~Server() {
  // The server is stopped first so it no longer writes into the directory being removed. Setting
  // TASKWREN_KEEP_E2E keeps the directory.
  Stop();
  if (own_dir_ && std::getenv("TASKWREN_KEEP_E2E") == nullptr) std::filesystem::remove_all(dir_);
}

bool Server::Running() {
  if (pid_ <= 0) return false;
  int status;
  // Once the child is reaped, pid_ becomes -1, so later Running calls return false and Stop does
  // nothing.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    wait_status_ = status;
    return false;
  }
  return true;
}

bool Server::WaitReady(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Running()) return false;
    Response r = Send(port_, Request{"GET", "/ntp", {}, ""}, std::chrono::seconds(2));
    // Any HTTP status, even an error, means the server is accepting requests.
    if (r.status != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void Server::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // SIGTERM gets up to 200 polls of 10 ms each, about 2 s, before the SIGKILL and a blocking wait.
  for (int i = 0; i < 200; ++i) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      wait_status_ = status;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  int status;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  wait_status_ = status;
}

std::string Server::Stdout() const { return ReadFile(dir_ + "/stdout.log"); }
std::string Server::Stderr() const { return ReadFile(dir_ + "/stderr.log"); }

bool RunnableAs(int uid, int gid, std::string* why) {
  if (::geteuid() != 0) {
    *why = "not root: cannot run the binary as another user";
    return false;
  }
  const std::string bin = BinaryPath();
  pid_t pid = ::fork();
  // The identity is dropped in a throwaway child so the test process keeps root. access then
  // checks execute permission under the dropped ids.
  if (pid == 0) ::_exit(DropTo(uid, gid) && ::access(bin.c_str(), X_OK) == 0 ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = "user " + std::to_string(uid) + " cannot run " + bin;
    return false;
  }
  return true;
}

void GiveTo(const std::string& path, int uid, int gid) {
  namespace fs = std::filesystem;
  // lchown changes a symlink itself, not its target.
  if (::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    throw std::runtime_error("chown failed: " + path);
  }
  // symlink_status keeps a symlink to a directory from being descended.
  if (!fs::is_directory(fs::symlink_status(path))) return;
  for (const auto& e : fs::recursive_directory_iterator(path)) {
    if (::lchown(e.path().c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
      throw std::runtime_error("chown failed: " + e.path().string());
    }
  }
}

// When not root, dir_ stays empty and ok() is false. A failed mount removes the directory it made,
// so the destructor has nothing left to clean up.
SmallDisk::SmallDisk(size_t bytes) {
  if (::geteuid() != 0) {
    why_ = "not root: cannot mount a small tmpfs";
    return;
  }
  dir_ = MakeTempDir("taskwren_disk");
  const std::string data = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
    why_ = std::string("mount tmpfs failed: ") + std::strerror(errno);
    std::filesystem::remove_all(dir_);
    dir_.clear();
    return;
  }
  mounted_ = true;
}

int64_t SmallDisk::Free(const std::string& path) {
  struct statvfs v;
  if (::statvfs(path.c_str(), &v) != 0) return -1;
  // Free bytes are the blocks available to unprivileged users times the fragment size, for example
  // 100 blocks × 4096 = 409600 bytes.
  return static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
}

void SmallDisk::FillUntil(int64_t left) {
  const std::string filler = dir_ + "/filler";
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + filler);
  std::vector<char> block(4096, 'f');
  // The file grows in 4 KiB writes, so free space can end up to a block below `left`. The loop
  // stops at the first failed write, which is how a `left` of 0 fills the disk.
  while (Free(dir_) > left) {
    if (::write(fd, block.data(), block.size()) <= 0) break;
  }
  ::close(fd);
}

void SmallDisk::Unfill() { std::filesystem::remove(dir_ + "/filler"); }

SmallDisk::~SmallDisk() {
  // MNT_DETACH detaches the mount even while files on it are still open.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

}  // namespace taskwren::e2e
