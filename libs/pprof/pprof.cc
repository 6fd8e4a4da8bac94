#include "libs/pprof/pprof.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "libs/http/server.h"
#include "libs/pprof/symbols.h"
#include "vlmrutils/vlmrutils.h"

namespace taskwren::pprof {
namespace {

constexpr const char* kNotAvailable =
    "CPU profiles and execution traces are not available in this build\n";

}  // namespace

void RegisterHandlers(http::Router& router, std::vector<std::string> args) {
  auto table = std::make_shared<SymbolTable>(SymbolTable::Load("/proc/self/exe"));
  auto cmdline = std::make_shared<std::string>(CmdlineAnswer(args));
  router.GET("/debug/pprof/*name", [table, cmdline](http::Context& c) {
    std::string name = c.Param("name");
    if (name == "/") {
      c.Data(200, "text/html; charset=utf-8", IndexPage());
    } else if (name == "/cmdline") {
      c.SetHeader("X-Content-Type-Options", "nosniff");
      c.Data(200, "text/plain; charset=utf-8", *cmdline);
    } else if (name == "/symbol") {
      c.SetHeader("X-Content-Type-Options", "nosniff");
      c.Data(200, "text/plain; charset=utf-8", SymbolAnswer(*table, c.RawQuery()));
    } else if (name == "/profile" || name == "/trace") {
      c.Data(501, "text/plain; charset=utf-8", kNotAvailable);
    } else {
      c.Data(404, "text/plain; charset=utf-8", "Unknown profile\n");
    }
  });
  router.POST("/debug/pprof/symbol", [table](http::Context& c) {
    c.SetHeader("X-Content-Type-Options", "nosniff");
    c.Data(200, "text/plain; charset=utf-8", SymbolAnswer(*table, c.Body()));
  });
}

void ListenPProfOnUnix(const std::string& path, std::vector<std::string> args) {
  ::unlink(path.c_str());
  (void)vlmrutils::EnsureBaseDir(path);
  http::Router router;
  RegisterHandlers(router, std::move(args));
  http::ServerOptions opts;
  opts.io_threads = 1;
  opts.workers = 2;
  http::Server server(router, opts);
  if (Status st = server.ListenUnix(path, 0600); !st) {
    std::printf("can't listen on %s err:%s\n", path.c_str(), st.error().message().c_str());
    std::fflush(stdout);
    return;
  }
  server.Run();
}

}  // namespace taskwren::pprof
