// The five tools the MCP server offers and the list that describes them.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "mcp_server/app_client.h"

namespace velmor::mcp_server {

// Time as `wait_for_job` sees it: the real clock and sleep in the server,
// a simulated one in tests.
struct Clock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;

  static Clock real();
};

// The tool list with names, descriptions and input schemas.
const json& tool_list();

// Runs one tool; the text for the calling agent, or the error it is shown.
// `arguments` is null when the call had none.
Result<std::string> call_tool(const AppClient& app, std::string_view name, const json& arguments,
                              const Clock& clock);

// How long `wait_for_job` may wait: `seconds` when it is a non-negative
// integer, at most 600; 120 otherwise.
std::chrono::seconds wait_limit(const json& arguments);

// True when a wait is over for this view: the person is needed, the
// session was stopped, or it is idle with no task queued and none current
// (a session is idle for a moment before its worker takes a new task).
bool wait_is_over(const json& view);

}  // namespace velmor::mcp_server
