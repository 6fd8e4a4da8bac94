#pragma once
// Starts the real binary on a free loopback port with temporary
// directories and talks to it over plain HTTP/1.1.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace taskwren::e2e {

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  // First value of a header, case-insensitive; "" when absent.
  std::string Header(const std::string& name) const;
  std::vector<std::string> HeaderValues(const std::string& name) const;
};

struct Request {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One request on a fresh connection (Connection: close).
Response Send(int port, const Request& req, std::chrono::milliseconds timeout = std::chrono::seconds(30));
Response Get(int port, const std::string& target,
             std::vector<std::pair<std::string, std::string>> headers = {});
Response PostJSON(int port, const std::string& target, const std::string& body,
                  std::vector<std::pair<std::string, std::string>> headers = {});

int FreePort();
std::string MakeTempDir(const std::string& prefix = "taskwren_e2e");
std::string ReadFile(const std::string& path);
std::string BinaryPath();  // $TASKWREN_BIN

struct ExitResult {
  int status = -1;  // exit status, or -1 when killed / timed out
  std::string out, err;
};
// Runs the binary to completion with the arguments (and extra environment).
ExitResult RunToExit(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Runs SQL on a database file with the sqlite3 tool (waiting up to timeout_ms
// for locks) and gives its standard output; throws when the tool fails.
std::string Sqlite(const std::string& db, const std::string& sql, int timeout_ms = 10000);

struct ServerOptions {
  std::vector<std::string> extra_args;
  std::map<std::string, std::string> env;
  // When empty, "-port <free>" is added. Otherwise used as the args for the
  // port (the test picks the spelling); port must then be set.
  std::vector<std::string> port_args;
  int port = 0;
  std::string dir;  // reuse a data directory (restarts); made when empty
  // Open-file limits (soft, hard) the binary starts with; 0: inherited.
  unsigned long open_files_soft = 0, open_files_hard = 0;
  // When not negative, the binary runs as this user and group (the test
  // runs as root and gives it the data directory; see RunnableAs).
  int run_as_uid = -1, run_as_gid = -1;
};

class Server {
 public:
  explicit Server(ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Waits until the server answers (GET /ntp). False on time-out or exit.
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  void Stop();  // SIGTERM, then SIGKILL
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  std::string dbpath() const { return dir_ + "/db/"; }
  std::string fspath() const { return dir_ + "/static"; }
  std::string Stdout() const;
  std::string Stderr() const;
  bool Running();
  // How the process ended (waitpid's status) once Running or Stop saw it
  // end; -1 before.
  int wait_status() const { return wait_status_; }

  Response Get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) const {
    return e2e::Get(port_, target, std::move(headers));
  }
  Response PostJSON(const std::string& target, const std::string& body,
                    std::vector<std::pair<std::string, std::string>> headers = {}) const {
    return e2e::PostJSON(port_, target, body, std::move(headers));
  }

 private:
  pid_t pid_ = -1;
  int wait_status_ = -1;
  int port_ = 0;
  std::string dir_;
  bool own_dir_ = false;
};

// The unprivileged user tests run the binary as where file permissions
// matter (root passes every permission check).
inline constexpr int kNobodyUid = 65534, kNobodyGid = 65534;

// True when this process is root and a child that drops to uid/gid can run
// the binary; otherwise false, with the reason in *why.
bool RunnableAs(int uid, int gid, std::string* why);

// Gives the tree at path to uid/gid (chown -R).
void GiveTo(const std::string& path, int uid, int gid);

// A size-limited tmpfs on a fresh directory, mounted when this process is
// root; ok() is false otherwise (the test then says it skipped). Unmounted
// and removed when it goes.
class SmallDisk {
 public:
  explicit SmallDisk(size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool ok() const { return mounted_; }
  const std::string& dir() const { return dir_; }
  const std::string& why() const { return why_; }

  // Bytes free for this process on the file system holding path; -1 when
  // it cannot be read.
  static int64_t Free(const std::string& path);
  // Grows a filler file until at most `left` bytes are free (0: full).
  void FillUntil(int64_t left);
  void Unfill();

 private:
  std::string dir_, why_;
  bool mounted_ = false;
};

// The text of a string member `"key":"..."` of a JSON answer (without
// unescaping), or "" when there is none.
inline std::string StringMember(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  at += key.size() + 4;
  return json.substr(at, json.find('"', at) - at);
}

}  // namespace taskwren::e2e
