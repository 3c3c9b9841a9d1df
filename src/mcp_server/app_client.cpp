#include "mcp_server/app_client.h"

#include <fmt/format.h>

#include <chrono>

#include "core/files.h"
#include "core/json_depth.h"
#include "core/http_client.h"
#include "core/utf8.h"

namespace velmor::mcp_server {
namespace {

// The longest a tool waits for one answer from the app.
constexpr std::chrono::seconds kHttpLimit{30};

// Returns null for a non-object or a missing key, so callers can chain lookups on any JSON shape
// without exceptions.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing or non-string value gives the fallback; a numeric status, for example, reads as "?".
std::string text_or(const json* value, std::string fallback) {
  return value && value->is_string() ? value->get<std::string>() : fallback;
}

}  // namespace

AppClient::AppClient(std::uint16_t port, std::string token)
    : base_(fmt::format("http://127.0.0.1:{}", port)), token_(std::move(token)) {}

Result<json> AppClient::http(std::string_view method, std::string_view path,
                             const std::optional<json>& body) const {
  core::HttpRequest request;
  // Only the exact text "POST" sends a POST; every other method is sent as GET.
  request.method = method == "POST" ? "POST" : "GET";
  request.url = base_ + std::string(path);
  // Sent even when empty: the app then refuses a POST in its own words.
  request.headers.emplace_back("x-velmor-token", token_);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    // error_handler_t::replace substitutes invalid UTF-8 in strings instead of throwing during the
    // dump.
    request.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  request.connect_timeout = kHttpLimit;
  request.timeout = kHttpLimit;

  auto answer = core::http_send(request);
  if (!answer) {
    return fail(Error::computer(
        fmt::format("the velmor app is not answering on {} ({}). Open the app (or run `velmor ui`) first.",
                    base_, answer.error().message())));
  }
  // A 403 with a long page, for example, reads "velmor app: HTTP 403: " followed by the first 300
  // characters of the body made valid UTF-8.
  if (answer->status >= 400) {
    return fail(Error::computer(fmt::format("velmor app: HTTP {}: {}", answer->status,
                                            truncate(core::to_valid_utf8(answer->body), 300))));
  }
  // The depth is checked before parsing, so a deeply nested reply is refused before the recursive
  // parser ever sees it.
  if (core::json_too_deep(answer->body))
    return fail(Error::computer("velmor app: bad reply: nested too deep"));
  try {
    return json::parse(answer->body);
  } catch (const json::exception& e) {
    return fail(Error::computer(fmt::format("velmor app: bad reply: {}", e.what())));
  }
}

Result<json> AppClient::view(std::string_view id) const {
  // An id of only white space fails here, with no request sent.
  if (core::trim(id).empty()) return fail(Error::computer("needs `id`"));
  return http("GET", session_view_path(id));
}

std::string read_token(const std::filesystem::path& home) {
  auto text = core::read_file(home / "ui.token");
  // An unreadable file and one that is not valid UTF-8 both give an empty token.
  if (!text || !core::is_valid_utf8(*text)) return "";
  return std::string(core::trim(*text));
}

std::string session_view_path(std::string_view id) {
  // Event numbers start at 1, so after=0 brings the whole log.
  return "/api/sessions/" + core::url_encode(id) + "?after=0";
}

std::string describe(const json& view) {
  const json* session = member(view, "session");
  static const json kNone;
  // Without a session object, lookups run against a null value, so the status reads "?" and no
  // question is added.
  const json& s = session ? *session : kNone;

  std::string text = "status: " + text_or(member(s, "status"), "?");
  const json* needs_confirm = member(s, "needs_confirm");
  if (needs_confirm && needs_confirm->is_boolean() && needs_confirm->get<bool>()) {
    text += fmt::format(" (waiting for the person: {} \u2014 {})", text_or(member(s, "confirm_kind"), ""),
                        text_or(member(s, "question"), ""));
  }

  const json* events = member(view, "events");
  if (events && events->is_array()) {
    const json* reply = nullptr;
    std::size_t steps = 0;
    // reply ends on the last "reply" event and steps counts "action" events; for [action, reply,
    // action, reply] the second reply's text is shown with "steps: 2".
    for (const auto& event : *events) {
      std::string kind = text_or(member(event, "kind"), "");
      if (kind == "reply") reply = &event;
      if (kind == "action") ++steps;
    }
    if (reply) text += "\nreply: " + text_or(member(*reply, "text"), "");
    text += fmt::format("\nsteps: {}", steps);
  }
  return text;
}

std::string truncate(std::string_view text, std::size_t limit) {
  // Counts characters, not bytes, so multi-byte text is never cut inside a character; "abcdef"
  // with limit 3 becomes "abc…".
  if (core::char_count(text) <= limit) return std::string(text);
  return std::string(core::prefix_chars(text, limit)) + "\u2026";
}

}  // namespace velmor::mcp_server
