// The person's Chrome through the extension bridge, with the real app
// server and a fake extension that long-polls as the real one does:
// pairing, liveness in the status view, whole jobs in "Chrome", the
// extension leaving between steps, and the sign-in hand-off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/encoding.h"
#include "support/fake_extension.h"
#include "support/fake_provider.h"
#include "support/ui_server.h"
#include "ui/session_poller.h"

namespace velmor::ui {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using velmor::testing::FakeExtension;
using velmor::testing::FakeProvider;
using velmor::testing::FakeRequest;
using velmor::testing::UiServer;
using velmor::ui::testing::SessionPoller;

// The server gets this code padded with spaces in SetUp; the status view shows it trimmed.
constexpr const char* kCode = "314159";
const std::string kRefused = "pairing code does not match. Open velmor Settings and enter the code shown there.";
// Expected in the system prompt of a job run in Chrome.
const std::string kChromeSentence =
    "The browser is the person's own Chrome, in a window of its own, signed in to their accounts.";

// One scripted model turn: the tool name, its arguments and a thought, as JSON text for the fake
// provider.
std::string act(const std::string& tool, json args, const std::string& thought) {
  return json{{"tool", tool}, {"arguments", std::move(args)}, {"thought", thought}}.dump();
}
// The finishing turn; its answer becomes the session's reply text.
std::string done(const std::string& answer) {
  return json{{"tool", "done"}, {"answer", answer}, {"thought", "finished"}}.dump();
}
// last_text is the content of the last message in a recorded model request, that is, what the
// model was just shown. system_text is the first message.
std::string last_text(const FakeRequest& r) { return r.json()["messages"].back()["content"]; }
std::string system_text(const FakeRequest& r) { return r.json()["messages"][0]["content"]; }

// Command names in the order the fake extension received them.
std::vector<std::string> names(const std::vector<json>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back(c["name"]);
  return out;
}

// The fixture runs a real UiServer with the fake provider's environment, the pairing code padded
// with spaces, and VELMOR_CODER set to native. The fake extension is built with the bare code but
// not started, so each test decides when it pairs.
class Chrome : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = model_.env();
    env["VELMOR_PAIRING_CODE"] = std::string("  ") + kCode + " ";
    env["VELMOR_CODER"] = "native";
    server_ = std::make_unique<UiServer>(velmor::testing::UiServerOptions{.env = env});
    ASSERT_TRUE(server_->started()) << server_->err();
    ext_ = std::make_unique<FakeExtension>(server_->port(), kCode);
  }
  // Any protocol fault the fake extension recorded fails the test.
  void TearDown() override {
    if (ext_) {
      EXPECT_THAT(ext_->faults(), ::testing::IsEmpty());
    }
  }

  json chrome_status() { return server_->get("/api/status").json()["chrome"]; }

  // Starts a session from one message and returns its id, or an empty string if the answer has
  // none.
  std::string create(const std::string& message) {
    auto created = server_->post("/api/sessions", json{{"message", message}}.dump());
    EXPECT_EQ(created.status, 200) << created.raw;
    return created.json().value("id", "");
  }

  FakeProvider model_;
  std::unique_ptr<UiServer> server_;
  std::unique_ptr<FakeExtension> ext_;
};

TEST_F(Chrome, PairingAndLivenessInTheStatusView) {
  // Before any hello: not connected, the code shown trimmed, an empty queue and no version.
  EXPECT_EQ(chrome_status(), json({{"connected", false}, {"pairing_code", kCode}, {"queue", 0}, {"version", ""}}));

  // Wrong codes, the app's own token among them, are refused on every route.
  for (const std::string& code : {server_->token(), std::string(""), std::string("31415"),
                                 std::string("3141590"), std::string("314 159")}) {
    // A second fake extension with a wrong code, used only for raw sends. The codes tried are the
    // app's own UI token, an empty code, one digit short, one digit long, and a space inside.
    FakeExtension stranger(server_->port(), code);
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/api/ext/hello"}, {"GET", "/api/ext/next"}, {"POST", "/api/ext/result"},
             {"POST", "/api/ext/bye"}}) {
      auto answer = stranger.send(method, path, R"({"id":1})");
      EXPECT_EQ(answer.status, 401) << "[" << code << "] " << path;
      EXPECT_EQ(answer.body, json({{"error", kRefused}, {"ok", false}}));
    }
  }
  EXPECT_EQ(chrome_status()["connected"], false);

  // The code with spaces around it pairs; polling keeps it connected.
  FakeExtension spaced(server_->port(), std::string(" ") + kCode + "  ", "2.0.1");
  ASSERT_TRUE(spaced.start());
  EXPECT_EQ(chrome_status(), json({{"connected", true}, {"pairing_code", kCode}, {"queue", 0}, {"version", "2.0.1"}}));
  spaced.stop(true);
  EXPECT_EQ(chrome_status()["connected"], false);  // gone at once after bye
  // The version is still reported after the extension has gone.
  EXPECT_EQ(chrome_status()["version"], "2.0.1");
}

TEST_F(Chrome, WholeJobInChrome) {
  // The shot is 19 bytes: the 8-byte PNG signature plus the 11 bytes of "chrome-shot". The length
  // is passed explicitly.
  const std::string png = core::base64_encode(std::string("\x89PNG\r\n\x1a\nchrome-shot", 19));
  // Answers by command name. Navigate sends its screenshot as a data URL, click sends bare base64,
  // and read_page returns its text as a JSON string.
  ext_->on_command([&](const json& c) -> FakeExtension::Reply {
    std::string name = c["name"];
    if (name == "browser_navigate")
      return {json{{"text", "- heading \"Shop\" [ref=e1]\n- button \"Show details\" [ref=e2]"},
                   {"url", "https://shop.example/item"},
                   {"screenshot", "data:image/png;base64," + png}}};
    if (name == "browser_click")
      return {json{{"text", "- heading \"Details\" [ref=e3]\n- text: Ships in 2 days"},
                   {"url", "https://shop.example/item/details"},
                   {"screenshot", png}}};
    if (name == "browser_read_page")
      return {json{{"text", json{{"title", "Details"}, {"url", "https://shop.example/item/details"},
                                 {"length", 27}, {"start", 0}, {"text", "Ships in 2 days from Berlin"}}
                                .dump()}}};
    return {json{{"ok", true}}};
  });
  ASSERT_TRUE(ext_->start());

  // The provider hands these out in order: a first answer, three tool turns, done, then a closing
  // answer with nothing to keep.
  model_.push_text(R"({"kind":"task"})");
  model_.push_text(act("browser_navigate", {{"url", "https://shop.example/item"}}, "open the item"));
  model_.push_text(act("browser_click", {{"selector", "[ref=e2]"}}, "open the details"));
  model_.push_text(act("browser_read_page", {{"about", "shipping"}}, "read the shipping time"));
  model_.push_text(done("It ships in 2 days from Berlin."));
  model_.push_text(R"({"memories":[],"procedure":null,"note":""})");

  std::string id = create("how fast does the item on shop.example ship");
  SessionPoller poll(*server_, id);
  // Waits up to 60 s for a reply event.
  ASSERT_TRUE(poll.until_event("reply", "", std::chrono::seconds(60))) << server_->err();

  auto commands = ext_->commands();
  // The model never asks for browser_done; it follows the done turn.
  ASSERT_EQ(names(commands), (std::vector<std::string>{"browser_navigate", "browser_click", "browser_read_page",
                                                       "browser_done"}));
  // Command ids rise by one per command.
  for (std::size_t i = 1; i < commands.size(); ++i)
    EXPECT_EQ(commands[i]["id"].get<std::uint64_t>(), commands[i - 1]["id"].get<std::uint64_t>() + 1);
  EXPECT_EQ(commands[0]["arguments"], json({{"url", "https://shop.example/item"}}));
  // The click selector "[ref=e2]" is also sent as ref "e2" and element "element e2".
  EXPECT_EQ(commands[1]["arguments"], json({{"element", "element e2"}, {"ref", "e2"}, {"selector", "[ref=e2]"}}));
  // read_page's "about" is copied into "query".
  EXPECT_EQ(commands[2]["arguments"], json({{"about", "shipping"}, {"query", "shipping"}}));
  EXPECT_EQ(commands[3]["arguments"], json::object());

  // What the model saw: the Chrome sentence, then each page Chrome showed.
  auto sent = model_.requests();
  // Request 1 carries the Chrome sentence. Requests 2 to 4 each end with what the previous command
  // returned.
  ASSERT_GE(sent.size(), 5u);
  EXPECT_THAT(system_text(sent[1]), HasSubstr(kChromeSentence));
  EXPECT_THAT(last_text(sent[2]), HasSubstr("button \"Show details\" [ref=e2]"));
  EXPECT_THAT(last_text(sent[3]), HasSubstr("Ships in 2 days"));
  EXPECT_THAT(last_text(sent[4]), HasSubstr("Ships in 2 days from Berlin"));

  const json& reply = *poll.last_of("reply");
  EXPECT_EQ(reply["text"], "It ships in 2 days from Berlin.");
  // detail arrives as a JSON string inside the reply event.
  json detail = json::parse(reply["detail"].get<std::string>());
  std::string seq = std::to_string(reply["seq"].get<std::uint64_t>());
  // The final screenshot is named after the reply's seq; seq 9 gives "final-9.png".
  EXPECT_EQ(detail["screenshot"], "final-" + seq + ".png");
  auto shot = server_->get("/api/sessions/" + id + "/files/" + detail["screenshot"].get<std::string>()).json();
  EXPECT_EQ(shot["mime"], "image/png");
  EXPECT_EQ(shot["data"], png);
  // The location is the URL from the click answer; read_page's answer carried no url.
  EXPECT_EQ(server_->get("/api/sessions/" + id).json()["location"], "https://shop.example/item/details");
  EXPECT_EQ(chrome_status()["queue"], 0);
}

TEST_F(Chrome, ExtensionLeavingBetweenStepsIsAToolError) {
  // Every answer also tells the fake to leave right after replying.
  ext_->on_command([](const json&) {
    return FakeExtension::Reply{json{{"text", "- heading \"News\" [ref=e1]"}, {"url", "https://news.example/"}},
                                /*leave=*/true};
  });
  ASSERT_TRUE(ext_->start());
  model_.push_text(R"({"kind":"task"})");
  model_.push_text(act("browser_navigate", {{"url", "https://news.example/"}}, "open the news"));
  // By this turn the extension has already gone.
  model_.push_text(act("browser_snapshot", json::object(), "look again"));
  model_.push_text(done("I had to stop: Chrome went away."));
  model_.push_text(R"({"memories":[],"procedure":null,"note":""})");

  std::string id = create("what is on news.example");
  SessionPoller poll(*server_, id);
  ASSERT_TRUE(poll.until_event("reply", "", std::chrono::seconds(60))) << server_->err();
  // Only the first command reached the extension, and it then stopped.
  EXPECT_EQ(names(ext_->commands()), std::vector<std::string>{"browser_navigate"});
  EXPECT_TRUE(ext_->stopped());
  auto sent = model_.requests();
  // Request 3 is the one that follows the failed snapshot.
  ASSERT_GE(sent.size(), 4u);
  // The job stays in Chrome and is told, at once, that it is gone.
  EXPECT_THAT(last_text(sent[3]),
              HasSubstr("tool error: computer: the Chrome extension is not connected. Open Chrome with the velmor "
                        "extension, or use the built-in browser."));
  EXPECT_EQ(chrome_status()["connected"], false);
}

TEST_F(Chrome, SignInHandOffContinuesInTheSameChrome) {
  // Navigate lands on a sign-in page; any later command sees the inbox.
  ext_->on_command([](const json& c) -> FakeExtension::Reply {
    if (c["name"] == "browser_navigate")
      return {json{{"text", "- heading \"Sign in to Mail\" [ref=e1]"}, {"url", "https://mail.example/login"}}};
    return {json{{"text", "- heading \"Inbox (3)\" [ref=e5]"}, {"url", "https://mail.example/inbox"}}};
  });
  ASSERT_TRUE(ext_->start());
  model_.push_text(R"({"kind":"task"})");
  model_.push_text(act("browser_navigate", {{"url", "https://mail.example/"}}, "open the mail"));
  // request_login hands the session to the person instead of sending a command.
  model_.push_text(act("request_login", {{"why", "to read the inbox"}}, "it asks for a sign-in"));

  std::string id = create("how many unread mails do I have on mail.example");
  SessionPoller poll(*server_, id);
  // Waits until the session is idle and asks for confirmation.
  ASSERT_TRUE(poll.until([](const json& v) {
    return v["session"]["needs_confirm"] == true && v["session"]["status"] == "idle";
  }, std::chrono::seconds(60))) << server_->err();
  EXPECT_EQ(poll.view()["session"]["confirm_kind"], "login");
  EXPECT_EQ(poll.view()["session"]["question"],
            "mail.example needs you to sign in (to read the inbox). The page is open in the velmor window in your "
            "Chrome: sign in there (velmor never types passwords or codes), then tell me you are done and I will "
            "carry on.");
  // The window stays open for the person: no browser_done yet.
  EXPECT_EQ(names(ext_->commands()), std::vector<std::string>{"browser_navigate"});

  // The rest of the script is queued before confirming, so the resumed job finds its answers.
  model_.push_text(act("browser_snapshot", json::object(), "see the page now"));
  model_.push_text(done("You have 3 unread mails."));
  model_.push_text(R"({"memories":[],"procedure":null,"note":""})");
  // Confirming resumes the job.
  ASSERT_EQ(server_->post("/api/sessions/" + id + "/confirm").status, 200);
  ASSERT_TRUE(poll.until_event("reply", "", std::chrono::seconds(60))) << server_->err();
  EXPECT_TRUE(poll.has_event("status", "Thanks. velmor is carrying on in the same browser."));

  auto sent = model_.requests();
  ASSERT_GE(sent.size(), 4u);
  // The resumed request tells the model to take a snapshot and names the sign-in page still open.
  EXPECT_THAT(sent[3].body,
              HasSubstr("The person says they have signed in now, in this same browser. Take a browser_snapshot"));
  EXPECT_THAT(last_text(sent[3]), HasSubstr("The browser is still open on https://mail.example/login"));
  // The snapshot goes to the same extension, then browser_done follows the done turn.
  EXPECT_EQ(names(ext_->commands()),
            (std::vector<std::string>{"browser_navigate", "browser_snapshot", "browser_done"}));
  EXPECT_EQ(poll.last_of("reply")->at("text"), "You have 3 unread mails.");
}

// Polls cut by their client (Chrome suspending the extension's worker, a
// network change) while a live one waits: the job's command must reach the
// live poll at once, never a dead connection.
TEST_F(Chrome, CutPollsLoseNoCommand) {
  // A raw hello pairs without starting the fake's poll loop.
  ASSERT_EQ(ext_->send("POST", "/api/ext/hello", R"({"version":"0.9.1"})").status, 200);
  std::vector<int> cut;
  for (int i = 0; i < 3; ++i) {
    // Three raw long polls over loopback TCP, each carrying the code in X-Velmor-Token, left open
    // without reading.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server_->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string poll = "GET /api/ext/next HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velmor-Token: " + std::string(kCode) +
                       "\r\n\r\n";
    ASSERT_EQ(::send(fd, poll.data(), poll.size(), MSG_NOSIGNAL), static_cast<ssize_t>(poll.size()));
    cut.push_back(fd);
  }
  // Gives the server a second to take all three as waiting polls before they are cut.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (int fd : cut) ::close(fd);

  ext_->on_command([](const json&) -> FakeExtension::Reply {
    return {json{{"text", "- heading \"Docs\" [ref=e1]"}, {"url", "https://docs.example/"}}};
  });
  // Starting the fake now brings the one live poll.
  ASSERT_TRUE(ext_->start());
  model_.push_text(R"({"kind":"task"})");
  model_.push_text(act("browser_navigate", {{"url", "https://docs.example/"}}, "open the docs"));
  model_.push_text(done("The docs are open."));
  model_.push_text(R"({"memories":[],"procedure":null,"note":""})");

  auto started = std::chrono::steady_clock::now();
  std::string id = create("open docs.example");
  SessionPoller poll(*server_, id);
  ASSERT_TRUE(poll.until_event("reply", "", std::chrono::seconds(60))) << server_->err();
  // A 30 s bound, well under the 60 s wait, is what shows the command reached the live poll and
  // not a cut one.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(names(ext_->commands()), (std::vector<std::string>{"browser_navigate", "browser_done"}));
  EXPECT_EQ(poll.last_of("reply")->at("text"), "The docs are open.");
}

}  // namespace
}  // namespace velmor::ui
