// Entry: options, log detail, profiling server, database, router, serve.
#include <absl/cleanup/cleanup.h>
#include <absl/flags/flag.h>
#include <absl/flags/parse.h>
#include <absl/flags/reflection.h>
#include <absl/flags/usage.h>
#include <absl/flags/usage_config.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/gateway.h"
#include "libs/alloc/allocator.h"
#include "libs/base/thread.h"
#include "libs/exec/context.h"
#include "libs/exec/executor.h"
#include "libs/http/client.h"
#include "libs/http/middleware.h"
#include "libs/http/router.h"
#include "libs/http/server.h"
#include "libs/log/log.h"
#include "libs/orm/reaper.h"
#include "libs/pprof/pprof.h"
#include "libs/timeutil/zones.h"
#include "modules/asr/asr.h"
#include "modules/collapse/collapse.h"
#include "modules/config/config.h"
#include "modules/config/secret.h"
#include "modules/db/db.h"
#include "modules/db/event/db_monitor.h"
#include "modules/deadlinepredict/executor.h"
#include "modules/manage/manage.h"
#include "modules/mcpserver/manager.h"
#include "modules/debug/debug.h"
#include "modules/middleware/time_key.h"
#include "modules/nbkapi/nbkapi.h"
#include "modules/ntp/ntp.h"
#include "modules/profile/first_active.h"
#include "modules/profile/profile.h"
#include "modules/rag/rag.h"
#include "modules/reminder/scheduler.h"
#include "modules/reminder/sender.h"
#include "modules/syc/syc.h"
#include "modules/uploader/static_files.h"
#include "modules/uploader/uploader.h"
#include "vlmrutils/vlmrutils.h"

ABSL_FLAG(int, port, 8080, "taskwren running port");
ABSL_FLAG(std::string, dbpath, "/nbkapp/var/", "database store dir");
ABSL_FLAG(std::string, fspath, "/nbkapp/var/static", "upload files path");

namespace {

constexpr const char* kVersion = TASKWREN_VERSION;
constexpr const char* kBuildstamp = TASKWREN_BUILDSTAMP;
constexpr const char* kStatus = TASKWREN_STATUS;

bool IsDebugBuild() { return std::string_view(kStatus) == "DEBUG"; }

// What --version prints: the banner's version and status.
std::string VersionText() {
  std::string text = std::string("taskwren ") + kVersion + " (" + kStatus + " build)\n";
  if (*kBuildstamp != '\0') text += std::string("buildstamp ") + kBuildstamp + "\n";
  return text;
}

constexpr const char* kOptionFlags[] = {"port", "dbpath", "fspath"};

// What -h and --help print; the defaults are the flags' own.
std::string HelpText() {
  std::string text = "Usage: taskwren [-port N] [-dbpath DIR] [-fspath DIR]\n"
                     "The to-do list back end; serves HTTP on all interfaces.\n\n"
                     "Options (also written -port=N or --port=N):\n";
  for (const char* name : kOptionFlags) {
    const absl::CommandLineFlag* flag = absl::FindCommandLineFlag(name);
    if (flag == nullptr) continue;
    std::string left = std::string("  -") + name;
    left.resize(15, ' ');
    text += left + flag->Help() + " (default: " + flag->DefaultValue() + ")\n";
  }
  text += "  -version     print the version and build kind\n"
          "  -h, --help   print this text\n\n"
          "Environment variables (LLM endpoint, box services, TZ, TZDIR, ...): see README.md,\n"
          "section \"Environment\".\n";
  return text;
}

// Abseil's own --help lists no flags of this file and exits with status 1,
// and it does not know -h; both are answered here before parsing. The word
// after an option that takes a value is that value, not a request for help.
bool WantsHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return false;
    if (arg == "-h" || arg == "--h" || arg == "-help" || arg == "--help") return true;
    for (const char* name : kOptionFlags) {
      if (arg == std::string("-") + name || arg == std::string("--") + name) {
        ++i;
        break;
      }
    }
  }
  return false;
}

// The platform's certificate files and gateway socket; TASKWREN_PLATFORM_DIR
// names another run directory (tests), NBKAPP_API_GATEWAY_ADDRESS a
// plaintext gateway.
taskwren::gateway::Options PlatformOptionsFromEnv() {
  const char* dir = std::getenv("TASKWREN_PLATFORM_DIR");
  taskwren::gateway::Options opts = taskwren::gateway::OptionsUnder(dir ? dir : "");
  if (const char* addr = std::getenv(std::string(taskwren::gateway::kGatewayAddressEnv).c_str())) {
    opts.plaintext_address = addr;
  }
  return opts;
}

// Named loggers exist before the log detail is set, as if each component
// had registered its own at load time.
void RegisterNamedLoggers() {
  for (const char* name : {"taskwren", "db", "deadlinepredict", "exec", "mcpserver", "rag"}) {
    taskwren::log::Named(name);
  }
}

// Every named logger at debug level in a debug build or a devshell, else at
// info level.
void SetLogDetail() {
  using namespace taskwren;
  if (IsDebugBuild() || vlmrutils::IsDevshell()) {
    vlmrutils::EnableLogDetail(".");
  } else {
    log::SetAllLevels(log::Level::Info);
  }
}

// Runs a thread's work; an exception escaping a thread would end the
// process, so it is logged as `what`'s.
void RunLogged(const char* what, const std::function<void()>& fn) {
  using namespace taskwren;
  try {
    fn();
  } catch (const std::exception& e) {
    log::Println("ERROR", std::string(what) + ":", e.what());
  } catch (...) {
    log::Println("ERROR", std::string(what) + ":", "unknown exception");
  }
}

taskwren::Result<std::jthread> StartProfilingServer(std::vector<std::string> args) {
  using namespace taskwren;
  return base::StartThread("pprof-listen", [args = std::move(args)](std::stop_token stop) {
    RunLogged("profiling server", [&] { pprof::ListenPProfOnUnix(pprof::kDefaultSocketPath, args, stop); });
  });
}

// The reminder scheduler runs until the process stops.
taskwren::Result<std::jthread> StartReminderScheduler(const taskwren::gateway::Options& platform) {
  using namespace taskwren;
  return base::StartThread("reminders", [platform](std::stop_token stop) {
    auto cancel = std::make_shared<exec::CancelToken>();
    std::stop_callback on_stop(stop, [cancel] { cancel->Cancel(); });
    RunLogged("deadline reminder scheduler", [&] {
      reminder::SchedulerOptions opts;
      opts.sender = std::make_shared<reminder::NimbrelSender>(reminder::NimbrelSenderOptions{.gateway = platform});
      reminder::NewScheduler(std::move(opts))->Run(exec::CallContext().WithCancel(cancel));
    });
  });
}

// The request logger, panic recovery and the time-key check, on every route.
void UseCommonMiddleware(taskwren::http::Router& router) {
  using namespace taskwren;
  http::Handler access_log = http::Logger({"/sync", "/sync/", "/collapse", "/collapse/", "/ntp"});
  router.Use(access_log);
  router.OnRefused({access_log});
  router.Use(http::Recovery());
  router.Use(middleware::CoverTimeKeyCheck());
}

// What start-up read from its options and the environment, and what it
// opened, for the route groups.
struct Wiring {
  std::string fspath;
  taskwren::gateway::Options platform;
  // The process-wide LLM endpoint, read-only from here on; the sync set-up
  // and the tool server share it.
  std::shared_ptr<const taskwren::models::LLMBaseConfig> llm_config;
  std::string date_nlp_url;
  // The handle InitDB opened, which the change monitor hooks into.
  taskwren::orm::DB db;
};

// The whole number in the environment variable `name`, at least `min`;
// nullopt when it is unset, or (logged as not being `what`) not such a
// number.
template <class T>
std::optional<T> NumberFromEnv(const char* name, T min, const char* what) {
  using namespace taskwren;
  const std::string text = config::GetEnv(name, "");
  if (text.empty()) return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < min) {
    log::Println("ERROR", name, "is not", std::string(what) + ":", text);
    return std::nullopt;
  }
  return v;
}

// The speech group's options: ASR_MAX_AUDIO_BYTES, the largest
// transcription upload in bytes.
taskwren::asr::Options ASROptionsFromEnv() {
  taskwren::asr::Options options;
  if (auto bytes = NumberFromEnv<size_t>("ASR_MAX_AUDIO_BYTES", 1, "a positive byte count"))
    options.max_audio_body_bytes = *bytes;
  return options;
}

// The route groups, in this order. An error is the fatal line to log; the
// monitor and the tool server it made are kept in the out parameters.
taskwren::Status RegisterRoutes(taskwren::http::Router& router, const Wiring& w,
                                std::unique_ptr<taskwren::db::DBMonitor>& db_monitor,
                                std::unique_ptr<taskwren::mcpserver::McpServerManager>& mcp_server) {
  using namespace taskwren;
  {
    http::RouterGroup& group = router.Group("/upload");
    group.Use(profile::TrackFirstActiveAt());
    if (Status st = uploader::RegisterHttp(group, w.fspath); !st) return st;
  }
  uploader::RegisterStatic(router.Group("/static"), w.fspath);
  {
    http::RouterGroup& group = router.Group("/collapse");
    group.Use(profile::TrackFirstActiveAt());
    collapse::RegisterHttp(group);
  }
  {
    http::RouterGroup& group = router.Group("/sync");
    group.Use(profile::TrackFirstActiveAt());
    Status st = syc::RegisterHttp(group, syc::Options{.debug = IsDebugBuild(),
                                                      .llm_config = w.llm_config,
                                                      .date_nlp_base_url = w.date_nlp_url,
                                                      .database = &db::DB,
                                                      .now = &timeutil::Now});
    if (!st) return st;
  }
  ntp::RegisterHttp(router.Group("/ntp"));
  {
    http::RouterGroup& group = router.Group("/config");
    group.Use(profile::TrackFirstActiveAt());
    config::RegisterHttp(group);
  }
  {
    http::RouterGroup& group = router.Group("/profile");
    group.Use(profile::TrackFirstActiveAt());
    profile::RegisterHttp(group);
  }
  {
    http::RouterGroup& group = router.Group("/asr");
    group.Use(profile::TrackFirstActiveAt());
    asr::RegisterHttp(group, config::ASRBaseURLFromEnv(), ASROptionsFromEnv());
  }
  // No component subscribes yet; the channel is there for consumers.
  db_monitor = db::NewDBMonitor(w.db, db::event::NewEventManager());
  {
    const std::shared_ptr<rag::RagManager> rag_manager = rag::NewRagManager();
    http::RouterGroup& rag_group = router.Group("/rag");
    rag_group.Use(profile::TrackFirstActiveAt());
    rag_manager->Register(rag_group);
    http::RouterGroup& search_group = router.Group("/search");
    search_group.Use(profile::TrackFirstActiveAt());
    rag_manager->RegisterTaskSearch(search_group);
  }
  {
    auto made = mcpserver::NewMcpServerManager(&db::DB, w.llm_config, w.fspath, w.date_nlp_url);
    if (!made) return Fail(Error::WrapText("ERROR mcp server: " + made.error().message(), made.error()));
    mcp_server = std::move(*made);
    http::RouterGroup& group = router.Group("/mcp");
    group.Use(profile::TrackFirstActiveAt());
    mcp_server->Register(group);
  }
  manage::RegisterHttp(router.Group("/manage"));
  if (IsDebugBuild()) debug::RegisterHttp(router.Group("/debug"));
  // [route: /members]
  return nbkapi::RegisterHttp(router, std::make_shared<nbkapi::MemberList>(nbkapi::Options{.gateway = w.platform}));
}

// TASKWREN_TEST_BODY_WINDOW_MS shortens the body progress rule's window
// (and its stall time, to half of it) so tests need not wait a minute.
taskwren::http::ServerOptions ServerOptionsFromEnv() {
  using namespace taskwren;
  http::ServerOptions opts;
  if (auto ms = NumberFromEnv<long>("TASKWREN_TEST_BODY_WINDOW_MS", 2, "a count of milliseconds")) {
    opts.body_rate_window = std::chrono::milliseconds(*ms);
    opts.body_stall_timeout = std::chrono::milliseconds(*ms / 2);
  }
  return opts;
}

// How long the stop on a termination signal may take (a handler that is
// running, a reminder scan) before the signal ends the process anyway.
constexpr std::chrono::seconds kStopGrace{5};

// Serves until a termination signal; a port that cannot be bound ends it
// with status 1, so a supervisor sees the failure.
int Serve(taskwren::http::Router& router, int port) {
  using namespace taskwren;
  if (port < 0 || port > 65535) {
    log::Println("ERROR listen: invalid port", port);
    return 1;
  }
  http::Server server(router, ServerOptionsFromEnv());
  if (Status st = server.Listen("", static_cast<uint16_t>(port)); !st) {
    log::Println("ERROR listen and serve:", st.error());
    return 1;
  }
  log::OnTermination([&server] { server.Stop(); }, kStopGrace);
  server.Run();
  log::OnTermination(nullptr, {});
  return 0;
}

// Everything the process starts lives in here and has ended when it returns.
int Run(int argc, char** argv) {
  using namespace taskwren;
  absl::SetProgramUsageMessage("taskwren: the to-do list back end; -h lists the options");
  absl::FlagsUsageConfig usage;
  usage.version_string = VersionText;
  absl::SetFlagsUsageConfig(usage);
  if (WantsHelp(argc, argv)) {
    std::fputs(HelpText().c_str(), stdout);
    return 0;
  }
  std::vector<char*> rest = absl::ParseCommandLine(argc, argv);
  std::vector<std::string> args(argv, argv + argc);

  auto trimmer = alloc::StartHeapTrimmer();
  if (!trimmer) log::Println("ERROR", trimmer.error(), "; free heap memory between live blocks stays resident");
  // Every connection is a descriptor; the server caps them below this.
  http::RaiseOpenFileLimit();
  RegisterNamedLoggers();
  SetLogDetail();
  Result<std::jthread> profiling = std::jthread();
  if (std::string_view(kVersion) != "") profiling = StartProfilingServer(args);
  if (!profiling) log::Println("ERROR profiling server:", profiling.error());

  log::Println("Taskwren Version:", kVersion, " Buildstamp:", kBuildstamp, " Status:", kStatus);
  log::Println(timeutil::ZoneSourceLine());

  // One thread for every database handle. The database module keeps its
  // live handle past Run, so the reaper goes first; that handle then closes
  // its surplus as connections are given back.
  orm::Reaper reaper;
  if (Status st = reaper.Start(); !st) {
    log::Println("ERROR", st.error(), "; idle database connections beyond 10 close only as others are given back");
  }
  db::SetOpenOptions({.reaper = reaper.link()});

  Wiring w;
  // Runs once the HTTP server has stopped (Serve has returned) and what is
  // declared below has gone (the reminders joined, so none of their calls
  // finds the resolvers stopped), and before the database handle and the
  // reaper: the jobs that are canceled here still reach the database as
  // they end. A job submitted after this is refused.
  absl::Cleanup stop_workers = [] {
    exec::SharedPool().Stop();
    deadlinepredict::BackgroundExecutor().Stop();
    http::StopResolvers();
  };
  w.platform = PlatformOptionsFromEnv();
  w.fspath = absl::GetFlag(FLAGS_fspath);
  w.date_nlp_url = deadlinepredict::DateNLPBaseURLFromEnv();
  const std::string dbpath = absl::GetFlag(FLAGS_dbpath);
  config::InstallStoredKeySealing();
  auto opened = db::InitDB(dbpath);
  if (!opened) {
    log::Print("initialize sqlite database" + opened.error().message());
    return 1;
  }
  w.db = std::move(*opened);

  auto reminders = StartReminderScheduler(w.platform);
  if (!reminders) {
    log::Println("ERROR deadline reminder scheduler:", reminders.error());
    return 1;
  }

  http::Router router;
  UseCommonMiddleware(router);
  w.llm_config = config::NewLLMBaseConfigFromEnv();

  std::unique_ptr<db::DBMonitor> db_monitor;
  std::unique_ptr<mcpserver::McpServerManager> mcp_server;
  if (Status st = RegisterRoutes(router, w, db_monitor, mcp_server); !st) {
    log::Print(st.error().message());
    return 1;
  }
  return Serve(router, absl::GetFlag(FLAGS_port));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace taskwren;
  alloc::SetAllocationPolicy();
  // Before any thread starts: a termination signal stops the process in
  // order, or at least writes out what is buffered.
  if (Status st = log::FlushOutputOnTermination(); !st) {
    log::Println("ERROR", st.error());
    return 1;
  }
  return log::EndTermination(Run(argc, argv));
}
