// Each tool of velmor mcp over stdio against the recording fake app: the
// texts the calling agent gets and the exact requests the app receives.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "core/utf8.h"
#include "mcp_server/fake_app.h"
#include "mcp_server/mcp_process.h"
#include "support/temp_dir.h"

namespace velmor::mcp_server {
namespace {

using nlohmann::json;
using velmor::testing::AppAnswer;
using velmor::testing::AppRequest;
using velmor::testing::FakeApp;
using velmor::testing::McpProcess;
using velmor::testing::TempDir;
using velmor::testing::tool_text;
using velmor::testing::ToolText;

constexpr const char* kId = "s_00000000000000a1";
// FakeApp matches the target as sent, so the ?after=0 query is part of the route key.
constexpr const char* kView = "/api/sessions/s_00000000000000a1?after=0";

class Tools : public ::testing::Test {
 protected:
  Tools() {
    // The file is written before the server starts because the token is read once at startup. The
    // leading spaces and line feed are trimmed away: requests carry "tok-123".
    std::ofstream(home / "ui.token") << "  tok-123\n";
    mcp = std::make_unique<McpProcess>(std::vector<std::string>{"--port", std::to_string(app.port())},
                                       home.path());
  }

  // Every call uses id 1. A tool failure must come back as a result with isError, never as a
  // JSON-RPC error, and the checks here enforce that.
  ToolText call(const std::string& name, const json& arguments = json::object()) {
    json reply = mcp->call_tool(name, arguments);
    EXPECT_EQ(reply.value("id", json()), 1) << reply;
    EXPECT_FALSE(reply.contains("error")) << reply;
    return tool_text(reply);
  }

  FakeApp app;
  TempDir home;
  std::unique_ptr<McpProcess> mcp;
};

constexpr const char* kStarted =
    "Started session s_00000000000000a1. Poll with job_status or wait_for_job. If it needs the person "
    "(an approval, a sign-in, a question), the velmor app asks them.";

TEST_F(Tools, StartJobPostsTheMessageAsGivenWithTheToken) {
  app.answer("POST", "/api/sessions", {AppAnswer::json({{"id", kId}, {"ok", true}})});
  // The message has spaces at both ends and a non-ASCII dash. The expected body shows it is posted
  // unchanged, not trimmed.
  auto result = call("start_job", {{"message", " Book a table for two \xe2\x80\x94 at 8 "}});
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(result.text, kStarted);

  auto requests = app.requests();
  ASSERT_EQ(requests.size(), 1u);
  const AppRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/sessions");
  EXPECT_EQ(r.body, "{\"message\":\" Book a table for two \xe2\x80\x94 at 8 \"}");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("x-velmor-token"), "tok-123");
  EXPECT_EQ(r.header("host"), "127.0.0.1:" + std::to_string(app.port()));
}

TEST_F(Tools, StartJobRefusesABlankMessageWithoutCallingTheApp) {
  // A blank, non-string, missing or null message all give the same tool error and send no HTTP
  // request.
  for (json arguments : {json{{"message", "   "}}, json{{"message", 5}}, json::object(), json()}) {
    auto result = call("start_job", arguments);
    EXPECT_TRUE(result.is_error) << arguments;
    EXPECT_EQ(result.text, "computer: start_job needs `message`") << arguments;
  }
  EXPECT_TRUE(app.requests().empty());
}

TEST_F(Tools, StartJobAnswers) {
  struct Case {
    AppAnswer answer;
    ToolText result;
  };
  std::string long_body(400, 'x');
  // A reply without an id still starts a session, with an empty id. A non-2xx status quotes the
  // body, and a body over 300 characters (400 x's here) is cut to 300 plus an ellipsis. A 200
  // reply that is not JSON is a bad reply.
  const std::vector<Case> cases = {
      {AppAnswer::json({{"ok", true}}),
       {"Started session . Poll with job_status or wait_for_job. If it needs the person (an approval, a "
        "sign-in, a question), the velmor app asks them.",
        false}},
      {AppAnswer::json({{"error", "refused: missing or wrong X-Velmor-Token (see <home>/ui.token)"}, {"ok", false}},
                       403),
       {R"x(computer: velmor app: HTTP 403: {"error":"refused: missing or wrong X-Velmor-Token (see <home>/ui.token)","ok":false})x",
        true}},
      {{500, long_body, "text/plain"},
       {"computer: velmor app: HTTP 500: " + std::string(300, 'x') + "\u2026", true}},
      {{200, "<html>hello</html>", "text/html"}, {"computer: velmor app: bad reply: ", true}},
  };
  for (const auto& c : cases) {
    // Scripting the same route again on each pass restarts its answer list.
    app.answer("POST", "/api/sessions", {c.answer});
    auto result = call("start_job", {{"message", "go"}});
    EXPECT_EQ(result.is_error, c.result.is_error) << c.answer.body;
    // A parser's own words follow "bad reply: ".
    if (c.answer.content_type == "text/html") {
      EXPECT_TRUE(result.text.starts_with(c.result.text)) << result.text;
      EXPECT_GT(result.text.size(), c.result.text.size());
    } else {
      EXPECT_EQ(result.text, c.result.text);
    }
  }
}

TEST_F(Tools, JobStatusDescribesTheViewOfTheSession) {
  json view{{"ok", true},
            {"session",
             {{"id", kId}, {"status", "idle"}, {"needs_confirm", true}, {"confirm_kind", "login"},
              {"question", "Sign in to the airline"}, {"queue", 0}, {"current", nullptr}}},
            {"events",
             {{{"seq", 1}, {"kind", "user"}, {"text", "book"}},
              {{"seq", 2}, {"kind", "action"}, {"tool", "browser_navigate"}},
              {{"seq", 3}, {"kind", "action"}, {"tool", "browser_click"}},
              {{"seq", 4}, {"kind", "reply"}, {"text", "Please sign in."}}}}};
  app.answer("GET", kView, {AppAnswer::json(view)});
  auto result = call("job_status", {{"id", kId}});
  EXPECT_FALSE(result.is_error);
  // steps: 2 counts the two action events. The waiting note joins confirm_kind and question with a
  // dash.
  EXPECT_EQ(result.text,
            "status: idle (waiting for the person: login \u2014 Sign in to the airline)\n"
            "reply: Please sign in.\nsteps: 2");
  auto requests = app.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, kView);
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].header("x-velmor-token"), "tok-123");
  // A GET carries no body and no content-type, unlike the POST sent by start_job.
  EXPECT_EQ(requests[0].header("content-type"), std::nullopt);
}

TEST_F(Tools, JobStatusFailures) {
  struct Case {
    json arguments;
    std::string text;
    std::vector<std::string> targets;  // what reached the app
  };
  const std::vector<Case> cases = {
      {{{"id", "  "}}, "computer: needs `id`", {}},
      {{{"id", 12}}, "computer: needs `id`", {}},
      {json::object(), "computer: needs `id`", {}},
      {{{"id", "s_00000000000000ff"}},
       R"(computer: velmor app: HTTP 404: {"error":"not found","ok":false})",
       {"/api/sessions/s_00000000000000ff?after=0"}},
      // An id stays one path segment: no other route, no header of its own.
      {{{"id", "s_1/../../memory?x=1\r\nX-Evil: yes"}},
       R"(computer: velmor app: HTTP 404: {"error":"not found","ok":false})",
       {"/api/sessions/s_1%2F..%2F..%2Fmemory%3Fx%3D1%0D%0AX-Evil%3A%20yes?after=0"}},
  };
  // seen counts the requests left by earlier cases, so each case checks only the targets it
  // caused.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    auto result = call("job_status", c.arguments);
    EXPECT_TRUE(result.is_error) << c.arguments;
    EXPECT_EQ(result.text, c.text) << c.arguments;
    auto requests = app.requests();
    std::vector<std::string> targets;
    for (std::size_t i = seen; i < requests.size(); ++i) {
      targets.push_back(requests[i].target);
      // A header split off a crafted id would show up here as x-evil.
      EXPECT_EQ(requests[i].header("x-evil"), std::nullopt);
    }
    seen = requests.size();
    EXPECT_EQ(targets, c.targets) << c.arguments;
  }
}

TEST_F(Tools, WaitForJobReturnsAfterTheFirstViewThatShowsTheJobDone) {
  json queued{{"status", "idle"}, {"queue", 1}, {"current", nullptr}, {"needs_confirm", false}};
  json running{{"status", "running"}, {"queue", 0}, {"current", "book"}, {"needs_confirm", false}};
  json done{{"status", "idle"}, {"queue", 0}, {"current", nullptr}, {"needs_confirm", false}};
  json action{{"kind", "action"}};
  // The fourth view (running again) is never fetched, because the wait stops at the third.
  app.answer("GET", kView,
             {AppAnswer::json({{"session", queued}, {"events", json::array()}}),
              AppAnswer::json({{"session", running}, {"events", {action}}}),
              AppAnswer::json({{"session", done}, {"events", {action, {{"kind", "reply"}, {"text", "Done."}}}}}),
              AppAnswer::json({{"session", running}, {"events", json::array()}})});
  auto started = std::chrono::steady_clock::now();
  auto result = call("wait_for_job", {{"id", kId}, {"seconds", 30}});
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(result.text, "status: idle\nreply: Done.\nsteps: 1");
  EXPECT_EQ(app.count(kView), 3u);
  // Three views taking at least 3.9 s fits views at 0, 2 and 4 s. The upper bound keeps the call
  // well inside read_line's 20-second default.
  EXPECT_GE(took, std::chrono::milliseconds(3900));
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(Tools, WaitForJobWithNoSecondsToSpareLooksOnce) {
  app.answer("GET", kView, {AppAnswer::json({{"session", {{"status", "running"}}}, {"events", json::array()}})});
  auto result = call("wait_for_job", {{"id", kId}, {"seconds", 0}});
  // With no reply event there is no reply line, only the status and steps.
  EXPECT_EQ(result.text, "status: running\nsteps: 0");
  EXPECT_EQ(app.count(kView), 1u);
}

TEST_F(Tools, ListSessionsShowsTheNewestTwenty) {
  json sessions = json::array();
  // Sessions are given newest first (s_25 down to s_1) with alternating statuses.
  for (int i = 25; i >= 1; --i)
    sessions.push_back({{"id", "s_" + std::to_string(i)}, {"status", i % 2 ? "idle" : "running"},
                        {"title", "job " + std::to_string(i)}, {"queue", 0}});
  app.answer("GET", "/api/sessions", {AppAnswer::json({{"ok", true}, {"sessions", sessions}})});
  auto result = call("list_sessions");
  EXPECT_FALSE(result.is_error);
  std::string expected;
  // i runs from 25 down to 6, which is 20 entries in the app's order, with line feeds between them
  // and none after the last.
  for (int i = 25; i > 5; --i)
    expected += "s_" + std::to_string(i) + " [" + (i % 2 ? "idle" : "running") + "] job " + std::to_string(i) +
                (i > 6 ? "\n" : "");
  EXPECT_EQ(result.text, expected);
  auto requests = app.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/sessions");
  EXPECT_EQ(requests[0].header("x-velmor-token"), "tok-123");
}

TEST_F(Tools, ListSessionsWithOddOrNoEntries) {
  struct Case {
    json answer;
    std::string text;
  };
  // When sessions is not an array (the third case builds an object) the text is the same as for no
  // sessions. Inside an array, a missing or non-string field prints as empty, so {"status":1}
  // gives " [] ".
  const std::vector<Case> cases = {
      {{{"ok", true}, {"sessions", json::array()}}, "No sessions yet."},
      {{{"ok", true}}, "No sessions yet."},
      {{{"ok", true}, {"sessions", {{"a", 1}}}}, "No sessions yet."},
      {{{"ok", true}, {"sessions", {{{"status", 1}}, {{"id", "s_2"}, {"title", "t"}}}}}, " [] \ns_2 [] t"},
  };
  for (const auto& c : cases) {
    app.answer("GET", "/api/sessions", {AppAnswer::json(c.answer)});
    auto result = call("list_sessions");
    EXPECT_FALSE(result.is_error);
    EXPECT_EQ(result.text, c.text) << c.answer;
  }
}

TEST_F(Tools, WhatVelmorRemembersIsThePrettyMemoryView) {
  app.answer("GET", "/api/memory",
             {AppAnswer::json({{"ok", true},
                               {"memories", {{{"id", "m1"}, {"text", "likes window seats"}}}},
                               {"profile", json::object()},
                               {"journal", json::array()}})});
  auto result = call("what_velmor_remembers");
  EXPECT_FALSE(result.is_error);
  // The expected text is dump(2) of the app's reply, with keys sorted and arrays and objects
  // indented.
  EXPECT_EQ(result.text, R"({
  "journal": [],
  "memories": [
    {
      "id": "m1",
      "text": "likes window seats"
    }
  ],
  "ok": true,
  "profile": {}
})");
  EXPECT_EQ(app.requests().at(0).target, "/api/memory");
}

TEST_F(Tools, WhatVelmorRemembersIsCutAt12000Characters) {
  std::string fact;
  // Each é is two bytes, so a cut by bytes could split one. The expected text takes the first
  // 12000 characters of the pretty text, counted by prefix_chars, and then an ellipsis.
  for (int i = 0; i < 13000; ++i) fact += "\xc3\xa9";
  json memory{{"ok", true}, {"facts", {fact}}};
  app.answer("GET", "/api/memory", {AppAnswer::json(memory)});
  auto result = call("what_velmor_remembers");
  std::string pretty = memory.dump(2);
  EXPECT_EQ(result.text, std::string(core::prefix_chars(pretty, 12000)) + "\u2026");
}

TEST_F(Tools, UnknownToolsAreToolErrors) {
  EXPECT_EQ(call("frobnicate").text, "computer: no tool called frobnicate");
  // With no name in params, the tool name is empty, and the result is still a tool error rather
  // than a protocol error.
  json reply = mcp->request({{"jsonrpc", "2.0"}, {"id", 4}, {"method", "tools/call"}, {"params", json::object()}});
  EXPECT_EQ(reply.dump(),
            R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"computer: no tool called ","type":"text"}],"isError":true}})");
  EXPECT_TRUE(app.requests().empty());
}

// One connection on loopback, its request head kept byte for byte (httplib
// would hide a header with an empty value).
class RawOnce {
 public:
  RawOnce() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port stays zero from the value-initialised struct, so the kernel picks a free port, and
    // getsockname reads it back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("raw listener: cannot bind");
    port_ = ntohs(addr.sin_port);
    // The thread serves a single connection. It gives up after 20 s with no connection or no data,
    // so head() cannot block forever.
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char chunk[4096];
      // Reading stops at the blank line that ends the head. Any body is left unread.
      while (head_.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 20000) <= 0) break;
        ssize_t n = ::read(c, chunk, sizeof chunk);
        if (n <= 0) break;
        head_.append(chunk, static_cast<std::size_t>(n));
      }
      // Content-Length 11 is the byte length of {"ok":true}. That reply has no sessions, so the
      // tool answers "No sessions yet.".
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
                           "Connection: close\r\n\r\n{\"ok\":true}";
      [[maybe_unused]] auto sent = ::write(c, answer.data(), answer.size());
      ::close(c);
    });
  }
  ~RawOnce() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // The head received; waits for the connection to be served.
  const std::string& head() {
    // Joining first guarantees the head is complete, or abandoned, before it is read.
    if (thread_.joinable()) thread_.join();
    return head_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string head_;
};

TEST(ToolsToken, WithoutATokenFileTheHeaderIsSentEmpty) {
  RawOnce app;
  TempDir home;
  McpProcess mcp({"--port", std::to_string(app.port())}, home.path());
  EXPECT_EQ(tool_text(mcp.call_tool("list_sessions", json::object())).text, "No sessions yet.");
  // Nothing between the colon and CRLF shows the header is sent with an empty value rather than
  // left out.
  EXPECT_NE(app.head().find("\r\nx-velmor-token:\r\n"), std::string::npos) << app.head();
}

TEST(ToolsToken, ReadOnceAtStart) {
  FakeApp app;
  app.answer("GET", "/api/sessions", {AppAnswer::json({{"ok", true}, {"sessions", json::array()}})});
  TempDir home;
  // Written before the server starts, so "first" is the token it reads.
  std::ofstream(home / "ui.token") << "first\n";
  McpProcess mcp({"--port", std::to_string(app.port())}, home.path());
  // Answered, so the server has read its token by now.
  ASSERT_EQ(mcp.request({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}).dump(),
            R"({"id":1,"jsonrpc":"2.0","result":{}})");
  // The app restarted with a new token: not seen until velmor mcp restarts.
  std::ofstream(home / "ui.token") << "second\n";
  EXPECT_EQ(tool_text(mcp.call_tool("list_sessions", json::object())).text, "No sessions yet.");
  auto requests = app.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The request still carries the token read at start, not the one written later.
  EXPECT_EQ(requests[0].header("x-velmor-token"), "first");
}

TEST(ToolsAppAway, EveryToolThatCallsTheAppSaysToOpenIt) {
  std::uint16_t port;
  {
    FakeApp gone;
    // The FakeApp is destroyed when the block ends, so nothing listens on this port any more.
    port = gone.port();
  }
  TempDir home;
  McpProcess mcp({"--port", std::to_string(port)}, home.path());
  std::string text = "computer: the velmor app is not answering on http://127.0.0.1:" + std::to_string(port) +
                     " (Couldn't connect to server). Open the app (or run `velmor ui`) first.";
  for (auto [name, arguments] : std::vector<std::pair<std::string, json>>{
           {"start_job", {{"message", "go"}}},
           {"job_status", {{"id", kId}}},
           {"wait_for_job", {{"id", kId}, {"seconds", 600}}},
           {"list_sessions", json::object()},
           {"what_velmor_remembers", json::object()}}) {
    auto result = tool_text(mcp.call_tool(name, arguments));
    EXPECT_TRUE(result.is_error) << name;
    EXPECT_EQ(result.text, text) << name;
  }
}

TEST(ToolsDefaultPort, WithoutPortTheAppIsFoundOn8787) {
  std::unique_ptr<FakeApp> app;
  try {
    // A fixed port can be in use on the machine, which is why the skip below catches the
    // constructor's throw.
    app = std::make_unique<FakeApp>(8787);
  } catch (const std::exception&) {
    GTEST_SKIP() << "port 8787 is in use on this machine";
  }
  app->answer("GET", "/api/sessions", {AppAnswer::json({{"ok", true}, {"sessions", {{{"id", "s_1"}}}}})});
  TempDir home;
  McpProcess mcp({}, home.path());
  // The session has only an id, so its status and title print empty.
  EXPECT_EQ(tool_text(mcp.call_tool("list_sessions", json::object())).text, "s_1 [] ");
}

}  // namespace
}  // namespace velmor::mcp_server
