#include "mcp_server/json_rpc.h"

#include <fmt/format.h>

#include <exception>

#include "core/json_depth.h"
#include "core/utf8.h"

namespace velmor::mcp_server {
namespace {

constexpr int kNoSuchMethod = -32601;
// Deeper JSON than this counts as not JSON: writing a reply recurses once
// per level, and an id nested a million deep would overflow the stack.
constexpr std::size_t kMaxDepth = 128;

json text_content(const std::string& text) { return json::array({{{"type", "text"}, {"text", text}}}); }

json tool_result(const Result<std::string>& outcome) {
  if (outcome) return {{"content", text_content(*outcome)}};
  return {{"content", text_content(outcome.error().to_string())}, {"isError", true}};
}

json call(const AppClient& app, const json& params, const Clock& clock) {
  std::string name;
  json arguments;  // null: no arguments
  if (params.is_object()) {
    auto n = params.find("name");
    if (n != params.end() && n->is_string()) name = n->get<std::string>();
    auto a = params.find("arguments");
    if (a != params.end()) arguments = *a;
  }
  try {
    return tool_result(call_tool(app, name, arguments, clock));
  } catch (const std::exception& e) {
    // A fault in a tool is the calling agent's failure to see, not the end
    // of the server.
    return tool_result(fail(Error::computer(fmt::format("{} failed: {}", name, e.what()))));
  }
}

}  // namespace

std::optional<std::string> handle_line(const AppClient& app, std::string_view line, const Clock& clock) {
  if (core::trim(line).empty() || core::json_too_deep(line, kMaxDepth)) return std::nullopt;
  json message = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end()) return std::nullopt;

  std::string method;
  if (auto m = message.find("method"); m != message.end() && m->is_string()) method = m->get<std::string>();
  json params;
  if (auto p = message.find("params"); p != message.end()) params = *p;

  json reply{{"id", *id}, {"jsonrpc", "2.0"}};
  if (method == "ping") {
    reply["result"] = json::object();
  } else if (method == "initialize") {
    reply["result"] = {{"protocolVersion", "2024-11-05"},
                       {"capabilities", {{"tools", json::object()}}},
                       {"serverInfo", {{"name", "velmor"}, {"version", "0.1.0"}}}};
  } else if (method == "tools/list") {
    reply["result"] = {{"tools", tool_list()}};
  } else if (method == "tools/call") {
    reply["result"] = call(app, params, clock);
  } else {
    reply["error"] = {{"code", kNoSuchMethod}, {"message", "no such method: " + method}};
  }
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace velmor::mcp_server
