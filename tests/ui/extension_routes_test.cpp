// The extension's routes in process, against a bridge of the test's own with
// a short long poll: every answer of the wire protocol.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <thread>

#include "support/env_guard.h"
#include "ui/routes.h"

namespace velmor::ui {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The exact refusal text for a wrong pairing code, compared whole, so any change in its wording
// fails these tests.
const std::string kRefused = "pairing code does not match. Open velmor Settings and enter the code shown there.";

// The fixture sets the pairing code with a scoped environment guard and builds a bridge whose idle
// poll waits only 100 ms, so an empty GET /api/ext/next answers quickly.
class ExtensionRoutes : public ::testing::Test {
 protected:
  ExtensionRoutes() {
    // The code every request in these tests must carry to be accepted.
    env_.set("VELMOR_PAIRING_CODE", "123456");
    bridge_ = std::make_unique<tools::Bridge>(tools::BridgeOptions{.poll_wait = 100ms});
  }

  // Fills only method, path, body and token, and calls extension_routes directly with no socket.
  // The token defaults to the right code, so protocol cases change only what they test.
  Response send(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& token = "123456") {
    Incoming request;
    request.method = method;
    request.path = path;
    request.body = body;
    request.token = token;
    return extension_routes(request, *bridge_);
  }

  // Parses without throwing. A body that is not JSON becomes a discarded value, which compares
  // unequal to any expected object.
  static json body(const Response& r) { return json::parse(r.body, nullptr, false); }

  testing::CleanEnv env_;
  std::unique_ptr<tools::Bridge> bridge_;
};

// Twenty-five requests: five wrong tokens against five routes. The tokens are empty, one digit
// short, one digit long, the right digits reversed, and an unrelated value.
TEST_F(ExtensionRoutes, WrongCodesAreRefusedOnEveryPath) {
  for (const std::string token : {"", "12345", "1234567", "654321", "ui-token-value"}) {
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/api/ext/hello"}, {"GET", "/api/ext/next"}, {"POST", "/api/ext/result"},
             {"POST", "/api/ext/bye"}, {"GET", "/api/ext/unknown"}}) {
      SCOPED_TRACE(method + " " + path + " [" + token + "]");
      // Every route gets a body with a valid id, so only the code can be the reason for refusal.
      Response r = send(method, path, R"({"id":1})", token);
      // The unknown path also gets 401, not 404, so the code is checked before any routing.
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
      EXPECT_EQ(body(r), json({{"error", kRefused}, {"ok", false}}));
    }
  }
  // No refused hello may leave the extension marked connected.
  EXPECT_FALSE(bridge_->connected());
}

// Every case sends the right code padded with spaces. The padding is accepted, so the token is
// trimmed before it is compared.
TEST_F(ExtensionRoutes, EveryAnswerOfTheProtocol) {
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    json answer;
  } cases[] = {
      {"hello without JSON", "POST", "/api/ext/hello", "hi", 200, {{"ok", true}, {"poll", "/api/ext/next"}}},
      {"hello with a number for version", "POST", "/api/ext/hello", R"({"version":2})", 200,
       {{"ok", true}, {"poll", "/api/ext/next"}}},
      {"hello with its version, the query ignored", "POST", "/api/ext/hello?x=1", R"({"version":"1.4.0"})", 200,
       {{"ok", true}, {"poll", "/api/ext/next"}}},
      {"nothing to do", "GET", "/api/ext/next", "", 200, {{"ok", true}, {"id", nullptr}}},
      {"result not JSON", "POST", "/api/ext/result", "{", 400, {{"ok", false}, {"error", "body must be JSON"}}},
      {"result without id", "POST", "/api/ext/result", R"({"result":1})", 400, {{"ok", false}, {"error", "missing id"}}},
      {"id as text", "POST", "/api/ext/result", R"({"id":"5"})", 400, {{"ok", false}, {"error", "missing id"}}},
      {"negative id", "POST", "/api/ext/result", R"({"id":-1})", 400, {{"ok", false}, {"error", "missing id"}}},
      {"fractional id", "POST", "/api/ext/result", R"({"id":1.5})", 400, {{"ok", false}, {"error", "missing id"}}},
      {"not an object", "POST", "/api/ext/result", "[5]", 400, {{"ok", false}, {"error", "missing id"}}},
      {"id without result", "POST", "/api/ext/result", R"({"id":5})", 200, {{"ok", true}}},
      {"next by POST", "POST", "/api/ext/next", "", 404, {{"ok", false}, {"error", "not found"}}},
      {"hello by GET", "GET", "/api/ext/hello", "", 404, {{"ok", false}, {"error", "not found"}}},
      {"unknown path", "POST", "/api/ext/nope", "", 404, {{"ok", false}, {"error", "not found"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = send(c.method, c.path, c.body, "  123456 ");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(body(r), c.answer);
  }
  // The version kept is the text from the third hello, the last hello in the table.
  EXPECT_EQ(bridge_->state().version, "1.4.0");
  EXPECT_TRUE(bridge_->connected());
  // bye ignores its body and disconnects at once.
  EXPECT_EQ(body(send("POST", "/api/ext/bye", "ignored")), json({{"ok", true}}));
  EXPECT_FALSE(bridge_->connected());
}

// A full round trip: a bridge call blocks on another thread until a poll fetches its command and a
// result post answers it.
TEST_F(ExtensionRoutes, ACommandThroughPollAndResult) {
  send("POST", "/api/ext/hello", "{}");
  // The call runs asynchronously because it blocks until a result arrives.
  auto call = std::async(std::launch::async, [&] {
    return bridge_->call("browser_navigate", {{"url", "https://a.example/"}}, 5);
  });
  json fetched = {{"id", nullptr}};
  // Up to 50 polls, each waiting at most the 100 ms poll wait, until the queued command shows up.
  // The first command gets id 1.
  for (int i = 0; i < 50 && fetched["id"].is_null(); ++i) fetched = body(send("GET", "/api/ext/next"));
  EXPECT_EQ(fetched, json({{"ok", true}, {"id", 1}, {"name", "browser_navigate"},
                           {"arguments", {{"url", "https://a.example/"}}}}));
  // A result with only an id is accepted.
  EXPECT_EQ(send("POST", "/api/ext/result", json{{"id", 1}}.dump()).status, 200);
  auto result = call.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, nullptr);  // no result member: null
}

// The poll answered on a real socket: a client that has gone takes no
// command, and a command that could not be written is queued again.
TEST_F(ExtensionRoutes, APollOnAConnectionThatCannotDeliverLosesNoCommand) {
  ::signal(SIGPIPE, SIG_IGN);  // as the server runs
  // The hello comes first so the extension counts as connected before the call is queued. The loop
  // below waits until the command is in the queue.
  send("POST", "/api/ext/hello", "{}");
  auto call = std::async(std::launch::async, [&] { return bridge_->call("browser_navigate", json::object(), 10); });
  while (bridge_->state().queue < 1) std::this_thread::sleep_for(1ms);

  // One poll request is reused for every socket.
  Incoming poll;
  poll.method = "GET";
  poll.path = "/api/ext/next";
  poll.token = "123456";
  // Closed: the poll sees it gone and takes nothing. Stopped reading: the
  // poll takes the command, the answer cannot be written, and the command
  // goes back to the queue.
  struct Case {
    const char* name;
    // -1 means close the client end; any other value is the shutdown mode to apply.
    int how;  // what the client did to its end
  } cases[] = {{"closed its end", -1}, {"stopped reading", SHUT_RD}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    // fds[0] is the server end that answer_extension writes to; fds[1] is the client end.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    if (c.how < 0) ::close(fds[1]); else ::shutdown(fds[1], c.how);
    (void)answer_extension(fds[0], poll, *bridge_);
    // In both cases exactly one command remains queued afterwards.
    EXPECT_EQ(bridge_->state().queue, 1u);
    ::close(fds[0]);
    // Shutdown leaves the client descriptor open, so it is closed here; the closed case already
    // closed it.
    if (c.how >= 0) ::close(fds[1]);
  }

  // A client that is there gets it.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // With the client end open, the answer is written and answer_extension reports success.
  ASSERT_TRUE(answer_extension(fds[0], poll, *bridge_));
  ::close(fds[0]);
  std::string raw;
  char buf[4096];
  // Reads until end of file, which comes because the server end was closed just above.
  for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  ::close(fds[1]);
  EXPECT_NE(raw.find(R"("name":"browser_navigate")"), std::string::npos) << raw;
  // A delivered command leaves the queue.
  EXPECT_EQ(bridge_->state().queue, 0u);
  // Answers id 1, ending the call that has waited since the start; its value is the result member.
  send("POST", "/api/ext/result", R"({"id":1,"result":{"text":"ok"}})");
  EXPECT_EQ(call.get().value(), json({{"text", "ok"}}));
}

}  // namespace
}  // namespace velmor::ui
