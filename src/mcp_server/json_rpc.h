// One JSON-RPC 2.0 message of the MCP server in, at most one reply out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mcp_server/app_client.h"
#include "mcp_server/mcp_tools.h"

namespace velmor::mcp_server {

// Handles one input line (its line end already removed) and returns the
// reply as compact JSON with sorted keys, or nothing for a blank line, a
// line that is not JSON and any notification (a message without `id`).
// Only an unknown method becomes a JSON-RPC error; tool failures are tool
// results with `isError`. Never throws.
std::optional<std::string> handle_line(const AppClient& app, std::string_view line, const Clock& clock);

}  // namespace velmor::mcp_server
