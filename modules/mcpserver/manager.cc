/*
 * Builds the MCP server, adds the tools that have handlers, and mounts its HTTP routes. Each tool
 * name is bound once in a static list, through one of three adapters for plain records, charged
 * calls or raw JSON. registryTools then walks the registry's specs and adds the binding whose name
 * matches each one. The construction functions set the server and back end before registering,
 * because every binding uses both.
 */
#include "modules/mcpserver/manager.h"

#include <functional>
#include <vector>

#include "modules/mcpserver/create_missions.h"
#include "modules/mcpserver/update_missions.h"
#include "modules/mcpserver/duplicates.h"
#include "modules/mcpserver/parse_time_range.h"
#include "modules/mcpserver/query_missions.h"
#include "modules/mcpserver/query_sql.h"
#include "modules/mcpserver/registry.h"
#include "modules/mcpserver/search_missions.h"
#include "modules/mcpserver/statistics.h"
#include "modules/mcpserver/time_tools.h"
#include "modules/mcpserver/todos_count.h"
#include "modules/mcpserver/tool.h"
#include "modules/mcpserver/upload_images.h"

namespace taskwren::mcpserver {

namespace {

using AddFn = std::function<Status(mcp::Server&, const std::shared_ptr<actionManager>&, const ToolSpec&)>;

struct ToolBinding {
  std::string_view name;
  AddFn add;
};

// A tool whose handler takes the back end, the user id and its record.
template <class In, class Out>
ToolBinding Bind(std::string_view name, Result<Out> (*handler)(const actionManager&, std::string_view, const In&)) {
  // The tool closure holds its own shared_ptr to the back end, so the back end lives as long as
  // the server keeps the tool.
  return {name, [handler](mcp::Server& s, const std::shared_ptr<actionManager>& am, const ToolSpec& spec) {
            return AddTool<In, Out>(s, spec, [am, handler](std::string_view uid, const In& in) {
              return handler(*am, uid, in);
            });
          }};
}

// A tool whose handler also charges its answer to the call's share.
template <class In, class Out>
ToolBinding BindCharged(std::string_view name, Result<Out> (*handler)(const actionManager&, std::string_view,
                                                                      const In&, mcp::AnswerCharge*)) {
  // Passes the call context's answer charge through as the handler's last argument.
  return {name, [handler](mcp::Server& s, const std::shared_ptr<actionManager>& am, const ToolSpec& spec) {
            return AddTool<In, Out>(s, spec,
                                    CallToolFn<In, Out>([am, handler](const mcp::CallContext& call,
                                                                      std::string_view uid, const In& in) {
                                      return handler(*am, uid, in, call.answer);
                                    }));
          }};
}

// A tool with a free-form input read by an adapter function.
template <class Out>
ToolBinding BindRaw(std::string_view name,
                    Result<Out> (*adapter)(const actionManager&, std::string_view, const boost::json::value&)) {
  // The tool's input is the raw JSON value, which the adapter reads itself.
  return {name, [adapter](mcp::Server& s, const std::shared_ptr<actionManager>& am, const ToolSpec& spec) {
            return AddTool<boost::json::value, Out>(s, spec, [am, adapter](std::string_view uid,
                                                                          const boost::json::value& in) {
              return adapter(*am, uid, in);
            });
          }};
}

// The tools whose handlers exist. A new tool adds its one line here; the
// order of registration is the registry's, not this list's.
const std::vector<ToolBinding>& bindings() {
  // Built once, on the first call, and shared by later calls.
  static const std::vector<ToolBinding> b = {
      Bind("get_todos_count", &todosCount),
      Bind("get_current_time", &getCurrentTime),
      Bind("calculate_time", &calculateTime),
      Bind("query_missions", &queryMissions),
      BindRaw("search_missions", &searchMissionsTool),
      Bind("get_mission_statistics", &getMissionStatistics),
      BindRaw("find_duplicate_missions", &findDuplicateMissionsTool),
      Bind("parse_time_range", &parseTimeRange),
      BindCharged("query_sql", &querySQL),
      BindRaw("create_missions", &createMissionsTool),
      BindRaw("update_missions", &updateMissionsTool),
  };
  return b;
}

}  // namespace

Status McpServerManager::registryTools() {
  // Specs are visited in registry order, so that order decides registration. A spec with no
  // binding is skipped, and the first failing add stops the loop and returns its error.
  for (const ToolSpec& spec : registrySpecs()) {
    for (const ToolBinding& b : bindings()) {
      if (b.name != spec.name) continue;
      if (Status st = b.add(*S, stat, spec); !st) return st;
    }
  }
  return {};
}

void McpServerManager::Register(http::RouterGroup& group) {
  // Takes a copy of the server pointer so the transport's callback can hand out a raw pointer
  // while the server is kept alive.
  std::shared_ptr<const mcp::Server> server = S;
  transport_ = std::make_shared<mcp::StreamableHTTPHandler>(
      [server](const http::Context&) { return server.get(); }, transportOptions);
  auto transport = transport_;
  // The image upload's fixed routes win over the catch-all below.
  RegisterUploadImages(group, UploadImagesOptions{.upload_dir = stat->uploadPath});
  // The group's root path goes straight to the MCP transport.
  group.Any("", [transport](http::Context& c) { transport->Serve(c); });
  // Any other path is handled by the upload wrapper, which gets the transport callback as its
  // other route.
  group.Any("/*path", UploadImagesOr(UploadImagesOptions{.upload_dir = stat->uploadPath},
                                     [transport](http::Context& c) { transport->Serve(c); }));
}

Result<std::unique_ptr<McpServerManager>> NewMcpServerManagerWith(std::shared_ptr<actionManager> stat) {
  // S and stat have to be set before registryTools, because each binding's add uses both.
  auto m = std::make_unique<McpServerManager>();
  m->S = std::make_shared<mcp::Server>(mcp::Implementation{std::string(kServerName), std::string(kServerVersion)});
  m->stat = std::move(stat);
  if (Status st = m->registryTools(); !st) return Fail(st.error());
  return m;
}

Result<std::unique_ptr<McpServerManager>> NewMcpServerManager(
    db::DatabaseFn database, std::shared_ptr<const models::LLMBaseConfig> llm_config,
    std::string upload_path, std::string date_nlp_base_url) {
  // Builds the back end from the database and settings, then follows the same path as
  // NewMcpServerManagerWith.
  return NewMcpServerManagerWith(NewActionManager(std::move(database), std::move(llm_config), std::move(upload_path),
                                                  std::move(date_nlp_base_url)));
}

}  // namespace taskwren::mcpserver
