#pragma once
// The agent tool server mounted on the route group /mcp: one MCP server with
// the registry's tools over one back end, served by the streamable HTTP
// transport on the group's path and every path below it.
#include <memory>
#include <string>

#include "libs/base/error.h"
#include "libs/http/router.h"
#include "libs/mcp/mcp.h"
#include "libs/mcp/transport.h"
#include "modules/mcpserver/action_manager.h"

namespace taskwren::mcpserver {

inline constexpr std::string_view kServerName = "nbk-taskwren-mcp";
inline constexpr std::string_view kServerVersion = "0.0.1";

class McpServerManager {
 public:
  std::shared_ptr<mcp::Server> S;
  std::shared_ptr<actionManager> stat;

  // Mounts the transport on the group: every method on its own path and on
  // "/*path".
  void Register(http::RouterGroup& group);
  // Registers the tools whose handlers exist, in the registry's order.
  Status registryTools();

  // The transport (made by Register); null before.
  mcp::StreamableHTTPHandler* transport() const { return transport_.get(); }
  mcp::TransportOptions transportOptions;

 private:
  std::shared_ptr<mcp::StreamableHTTPHandler> transport_;
};

// The server named "nbk-taskwren-mcp" 0.0.1 with its tools over
// NewActionManager of the same values. Fails when a tool does not register.
Result<std::unique_ptr<McpServerManager>> NewMcpServerManager(
    db::DatabaseFn database, std::shared_ptr<const models::LLMBaseConfig> llm_config,
    std::string upload_path, std::string date_nlp_base_url);
// The same over a back end made by the caller (tests).
Result<std::unique_ptr<McpServerManager>> NewMcpServerManagerWith(std::shared_ptr<actionManager> stat);

}  // namespace taskwren::mcpserver
