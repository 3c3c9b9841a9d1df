/*
 * Carries out the tools an agent can call through the MCP server, each as one or more HTTP calls
 * through AppClient. call_tool picks a handler by name; handlers read arguments leniently, a
 * missing or wrongly typed value becoming an empty string. wait_for_job polls the session view
 * through the injected Clock until wait_is_over holds or the wait_limit deadline passes, so tests
 * can run it without real sleeping. tool_list parses the fixed tool text once and returns the same
 * object afterwards.
 */
#include "mcp_server/mcp_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "core/utf8.h"

namespace velmor::mcp_server {
namespace {

// Carried as this text so that what agents are shown stays exactly as
// written.
constexpr const char* kToolList = R"json([
  {"name": "start_job", "description": "Start a velmor job (a browser or coding task in the person's own apps and repos). Returns the session id. Irreversible steps pause for the person's approval in the velmor app.", "inputSchema": {"type": "object", "properties": {"message": {"type": "string", "description": "The job, in plain words"}}, "required": ["message"]}},
  {"name": "job_status", "description": "Status of a velmor session: running, idle, paused, or waiting for the person; the latest reply when it is done.", "inputSchema": {"type": "object", "properties": {"id": {"type": "string"}}, "required": ["id"]}},
  {"name": "wait_for_job", "description": "Block up to `seconds` (max 600) until the session is idle or needs the person, then return its status and reply.", "inputSchema": {"type": "object", "properties": {"id": {"type": "string"}, "seconds": {"type": "integer"}}, "required": ["id"]}},
  {"name": "list_sessions", "description": "Recent velmor sessions with status and title.", "inputSchema": {"type": "object", "properties": {}}},
  {"name": "what_velmor_remembers", "description": "What velmor has learned about this person and their sites (profile, preferences, facts, procedures, journal of past jobs).", "inputSchema": {"type": "object", "properties": {}}}
])json";

// Used when `seconds` is missing, negative or not an integer.
constexpr std::chrono::seconds kDefaultWait{120};
// The cap on any wait, matching the "max 600" the tool description promises.
constexpr std::chrono::seconds kLongestWait{600};
// Interval between fetches of the session view while waiting.
constexpr std::chrono::seconds kPollEvery{2};
constexpr std::size_t kListedSessions = 20;
// Character cap on the pretty-printed memory dump.
constexpr std::size_t kMemoryChars = 12000;

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text_of(const json& object, std::string_view key) {
  const json* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : "";
}

Result<std::string> start_job(const AppClient& app, const json& arguments) {
  std::string message = text_of(arguments, "message");
  // The trimmed text is only checked for emptiness; the message is sent as given, and an answer
  // without an id shows an empty id.
  if (core::trim(message).empty()) return fail(Error::computer("start_job needs `message`"));
  json answer = VELMOR_TRY(app.http("POST", "/api/sessions", json{{"message", message}}));
  return fmt::format(
      "Started session {}. Poll with job_status or wait_for_job. If it needs the person (an approval, "
      "a sign-in, a question), the velmor app asks them.",
      text_of(answer, "id"));
}

Result<std::string> job_status(const AppClient& app, const json& arguments) {
  // The id check and the request both happen in view; the tool adds only the formatting.
  json view = VELMOR_TRY(app.view(text_of(arguments, "id")));
  return describe(view);
}

// Fetches at least once, even with a limit of 0, and a failed fetch ends the wait with that error;
// with seconds 5 it fetches at about 0, 2, 4 and 6 s and returns at 6, past the deadline.
Result<std::string> wait_for_job(const AppClient& app, const json& arguments, const Clock& clock) {
  std::string id = text_of(arguments, "id");
  auto deadline = clock.now() + wait_limit(arguments);
  while (true) {
    json view = VELMOR_TRY(app.view(id));
    if (wait_is_over(view) || clock.now() >= deadline) return describe(view);
    clock.sleep(kPollEvery);
  }
}

Result<std::string> list_sessions(const AppClient& app) {
  json answer = VELMOR_TRY(app.http("GET", "/api/sessions"));
  const json* sessions = member(answer, "sessions");
  // A missing, non-array or empty list all read as no sessions.
  if (!sessions || !sessions->is_array() || sessions->empty()) return std::string("No sessions yet.");
  std::string text;
  // Only the first 20 in the app's order are shown, one per line as "id [status] title".
  std::size_t shown = std::min(sessions->size(), kListedSessions);
  for (std::size_t i = 0; i < shown; ++i) {
    const json& s = (*sessions)[i];
    if (i > 0) text += '\n';
    text += fmt::format("{} [{}] {}", text_of(s, "id"), text_of(s, "status"), text_of(s, "title"));
  }
  return text;
}

Result<std::string> what_velmor_remembers(const AppClient& app) {
  json answer = VELMOR_TRY(app.http("GET", "/api/memory"));
  // Indented by two spaces, then cut to 12000 characters with "…" appended.
  return truncate(answer.dump(2, ' ', false, json::error_handler_t::replace), kMemoryChars);
}

}  // namespace

// steady_clock is used so that a change of the wall clock cannot shorten or stretch a wait.
Clock Clock::real() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

const json& tool_list() {
  // A function-local static: parsed on the first call, with the language making that first
  // initialisation thread-safe.
  static const json list = json::parse(kToolList);
  return list;
}

Result<std::string> call_tool(const AppClient& app, std::string_view name, const json& arguments,
                              const Clock& clock) {
  if (name == "start_job") return start_job(app, arguments);
  if (name == "job_status") return job_status(app, arguments);
  if (name == "wait_for_job") return wait_for_job(app, arguments, clock);
  if (name == "list_sessions") return list_sessions(app);
  if (name == "what_velmor_remembers") return what_velmor_remembers(app);
  // Any other name, the empty name included, is a failure the agent sees as a tool error.
  return fail(Error::computer(fmt::format("no tool called {}", name)));
}

// 30 gives 30 s and 900 gives 600 s; -5, "30" as a string and 2.5 all give 120 s, since only
// integer JSON numbers count.
std::chrono::seconds wait_limit(const json& arguments) {
  const json* seconds = member(arguments, "seconds");
  std::uint64_t asked = 0;
  if (seconds && seconds->is_number_unsigned()) {
    asked = seconds->get<std::uint64_t>();
  } else if (seconds && seconds->is_number_integer() && seconds->get<std::int64_t>() >= 0) {
    asked = static_cast<std::uint64_t>(seconds->get<std::int64_t>());
  } else {
    return kDefaultWait;
  }
  return asked >= static_cast<std::uint64_t>(kLongestWait.count()) ? kLongestWait
                                                                    : std::chrono::seconds(asked);
}

// A view without a session never ends the wait by itself; only the deadline does.
bool wait_is_over(const json& view) {
  const json* session = member(view, "session");
  if (!session) return false;
  const json* needs_confirm = member(*session, "needs_confirm");
  if (needs_confirm && needs_confirm->is_boolean() && needs_confirm->get<bool>()) return true;
  std::string status = text_of(*session, "status");
  if (status == "stopped") return true;
  if (status != "idle") return false;
  const json* queue = member(*session, "queue");
  // The queue may come as a count or as an array; idle with a queue of 1 keeps waiting, idle with
  // [] and a null current ends it.
  bool queued = queue && ((queue->is_number() && queue->get<double>() > 0) ||
                          (queue->is_array() && !queue->empty()));
  const json* current = member(*session, "current");
  bool has_current = current && !current->is_null();
  return !queued && !has_current;
}

}  // namespace velmor::mcp_server
