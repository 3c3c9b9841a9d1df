// Whole jobs through the HTTP API, as the web page drives them: a job with
// the fake provider and the real browser, the scripted demo runner, pause,
// resume and stop, approvals, and a restart of the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "core/encoding.h"
#include "support/fake_provider.h"
#include "support/local_site.h"
#include "support/temp_dir.h"
#include "support/ui_server.h"
#include "ui/session_poller.h"

namespace velmor::ui {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velmor::testing::FakeProvider;
using velmor::testing::FakeRequest;
using velmor::testing::LocalSite;
using velmor::testing::UiServer;
using velmor::ui::testing::SessionPoller;

// The JSON text of one model step with tool, arguments and thought, queued on the fake provider as
// the model's reply.
std::string act(const std::string& tool, json args, const std::string& thought) {
  return json{{"tool", tool}, {"arguments", std::move(args)}, {"thought", thought}}.dump();
}

// The content of the newest message in a request the fake provider received; click searches it for
// the button's ref.
std::string last_text(const FakeRequest& request) { return request.json()["messages"].back()["content"]; }

// Returns the new session's id, or an empty string when the answer has no id; a status other than
// 200 fails the test but still returns.
std::string create(UiServer& server, const std::string& message) {
  auto created = server.post("/api/sessions", json{{"message", message}}.dump());
  EXPECT_EQ(created.status, 200) << created.raw;
  return created.json().value("id", "");
}

// A file of the session through the files route, decoded.
std::string session_file(UiServer& server, const std::string& id, const std::string& name,
                         const std::string& mime) {
  // The files route answers JSON holding the mime type and the content in base64; a body that does
  // not decode yields an empty string.
  auto answer = server.get("/api/sessions/" + id + "/files/" + name);
  EXPECT_EQ(answer.status, 200) << answer.raw;
  EXPECT_EQ(answer.json()["mime"], mime);
  return core::base64_decode(answer.json().value("data", "")).value_or("");
}

TEST(UiJob, WholeJobWithTheFakeProviderAndTheRealBrowser) {
  auto chromium = velmor::testing::chromium_for_tests();
  // Skipped, not failed, where no browser is available for tests.
  if (!chromium) GTEST_SKIP() << "npx or chromium is not installed";
  // The button's onclick fetches /ordered, so hits("/ordered") counts the clicks that really
  // happened.
  LocalSite site(
      {{"/cart", LocalSite::html("<html><head><title>Cart</title></head><body><h1>Your cart</h1>"
                                 "<button onclick=\"fetch('/ordered');document.getElementById('s').textContent="
                                 "'Order placed'\">Place order</button><p id=\"s\">Not ordered</p></body></html>")},
       {"/ordered", LocalSite::html("ordered")}});
  FakeProvider fake;
  // The ref is only known once a snapshot has been sent to the model, so the reply is worked out
  // from the request when it is asked for, not fixed in advance.
  auto click = [](const FakeRequest& r) {
    std::string ref = velmor::testing::snapshot_ref(last_text(r), "button", "Place order");
    return act("browser_click", {{"element", "Place order"}, {"ref", ref}}, "place the order");
  };
  // Queued before the server starts: a "task" kind, a navigation to the cart, then the click that
  // must wait for approval.
  fake.push_text(R"({"kind":"task"})");
  fake.push_text(act("browser_navigate", {{"url", site.url("/cart")}}, "open the cart"));
  fake.push_reply(click);

  auto env = fake.env();
  // The browser started for the session is the chromium found above.
  env["PLAYWRIGHT_MCP_EXECUTABLE_PATH"] = *chromium;
  env["VELMOR_BROWSER_NO_SANDBOX"] = "1";
  env["VELMOR_CODER"] = "native";
  UiServer server({.env = env});
  ASSERT_TRUE(server.started()) << server.err();

  std::string id = create(server, "order what is in my cart");
  SessionPoller poll(server, id);
  // The click is held for approval: the session waits idle with needs_confirm set; the first run
  // may take up to 120 seconds.
  ASSERT_TRUE(poll.until([](const json& v) {
    return v["session"]["needs_confirm"] == true && v["session"]["status"] == "idle";
  }, std::chrono::seconds(120))) << server.err() << poll.view().dump();
  EXPECT_EQ(poll.view()["session"]["confirm_kind"], "action");
  EXPECT_THAT(poll.view()["session"]["question"].get<std::string>(),
              StartsWith("Before I do this: place the order."));
  EXPECT_TRUE(poll.has_event("confirm"));
  // No hit on /ordered proves the click did not run before approval.
  EXPECT_EQ(site.hits("/ordered"), 0);

  // Once approved, the model asks for the same click and it happens.
  std::string answer(620, 'x');
  // 22 characters of "Your order is placed. " plus 620 'x's make an answer of 642 characters,
  // which must come back unchanged in the reply and lead the report.
  answer = "Your order is placed. " + answer;
  // Four more replies for after approval: a fresh snapshot, the same click with a new ref, done
  // with a links result, and the memory step's empty answer.
  fake.push_text(act("browser_snapshot", json::object(), "look at the page again"));
  fake.push_reply(click);
  fake.push_text(json{{"tool", "done"},
                      {"answer", answer},
                      {"thought", "ordered"},
                      {"result", {{"kind", "links"}, {"items", json::array({site.url("/ordered")})}}}}
                     .dump());
  fake.push_text(R"({"memories":[],"procedure":null,"note":""})");
  // Confirm answers at once with the session summary, in which needs_confirm is already false.
  auto confirmed = server.post("/api/sessions/" + id + "/confirm");
  ASSERT_EQ(confirmed.status, 200) << confirmed.raw;
  EXPECT_EQ(confirmed.json()["session"]["needs_confirm"], false);

  ASSERT_TRUE(poll.until_event("reply", "", std::chrono::seconds(120))) << server.err();
  ASSERT_TRUE(poll.until([](const json& v) { return v["session"]["status"] == "idle"; }));
  // Exactly one hit: the approved click ran once.
  EXPECT_EQ(site.hits("/ordered"), 1);
  EXPECT_TRUE(poll.has_event("status", "Approved. velmor will do that next."));
  const json& reply = *poll.last_of("reply");
  EXPECT_EQ(reply["text"], answer);
  EXPECT_EQ(reply["mode"], "browse");
  // detail is a JSON text inside the event and has to be parsed a second time.
  json detail = json::parse(reply["detail"].get<std::string>());
  std::string seq = std::to_string(reply["seq"].get<std::uint64_t>());
  // The file names carry the reply's seq: a reply with seq 17 names "report-17.md" and
  // "final-17.jpg".
  EXPECT_EQ(detail["report"], "report-" + seq + ".md");
  // The browser server sends its screenshots as JPEG.
  EXPECT_EQ(detail["screenshot"], "final-" + seq + ".jpg");

  std::string report = session_file(server, id, detail["report"], "text/markdown; charset=utf-8");
  // The report opens with "# ", the task message, a blank line and the answer; the links result
  // becomes a Sources section of [url](url) items.
  EXPECT_THAT(report, StartsWith("# order what is in my cart\n\nYour order is placed. "));
  EXPECT_THAT(report, HasSubstr("\n## Sources\n\n- [" + site.url("/ordered") + "](" + site.url("/ordered") + ")\n"));
  std::string jpeg = session_file(server, id, detail["screenshot"], "image/jpeg");
  // A JPEG file begins with the bytes FF D8 FF.
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  // The screen route carries the latest screenshot in the same base64 form, with mode and mime
  // type.
  auto screen = server.get("/api/sessions/" + id + "/screen").json();
  EXPECT_EQ(screen["mode"], "browse");
  EXPECT_EQ(screen["mime"], "image/jpeg");
  EXPECT_EQ(core::base64_decode(screen.value("data", "")).value_or("").substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(screen["ok"], true);

  // Polling saw every event exactly once, as one full read shows them.
  auto all = server.get("/api/sessions/" + id + "?after=0").json()["events"];
  // Comparing item by item with one full read from after=0 shows the poller skipped, repeated and
  // reordered nothing.
  ASSERT_EQ(all.size(), poll.events().size());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], poll.events()[i]);
  // Every queued reply was used, so the model was asked exactly as many times as planned.
  EXPECT_EQ(fake.pending(), 0u);

  auto stats = server.get("/api/stats").json();
  EXPECT_EQ(stats["jobs"], 1);
  EXPECT_EQ(stats["sessions"], 1);
  EXPECT_TRUE(stats["repeat"].is_object());
  auto memory = server.get("/api/memory").json();
  ASSERT_EQ(memory["journal"].size(), 1u);
  // The one journal entry points at the same report file as the reply's detail.
  EXPECT_EQ(memory["journal"][0]["report"], detail["report"]);
}

// Each test gets its own server in demo mode, made when the fixture is made and checked in SetUp
// before the test body runs.
class Demo : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.started()) << server.err(); }
  UiServer server{{.args = {"--demo"}}};
};

TEST_F(Demo, ScriptedJobEndToEnd) {
  std::string id = create(server, "Draft the release notes on https://github.com/octocat/Hello-World");
  SessionPoller poll(server, id);
  // The scripted job ends with a checkpoint event; the wait for idle after it lets the session
  // settle before its counts are read.
  ASSERT_TRUE(poll.until_event("checkpoint", "", std::chrono::seconds(60))) << server.err();
  ASSERT_TRUE(poll.until([](const json& v) { return v["session"]["status"] == "idle"; }));

  // The demo script makes nine action events, and the summary and stats below count the same nine.
  EXPECT_EQ(poll.count("action"), 9u);
  const json& reply = *poll.last_of("reply");
  EXPECT_EQ(reply["text"],
            "Saved a draft release with notes grouped into Memory, Computer use and Fixes. It is not "
            "published. (Demo mode: nothing was really clicked.)");
  EXPECT_EQ(reply["episode_id"], "ep_demo");
  EXPECT_TRUE(poll.has_event("memory", "procedure: Draft a GitHub release (demo)"));
  // The location is the repository address taken from the message.
  EXPECT_EQ(poll.view()["location"], "https://github.com/octocat/Hello-World");
  json detail = json::parse(reply["detail"].get<std::string>());
  // Demo screenshots are SVG, not JPEG.
  std::string svg = session_file(server, id, detail["screenshot"], "image/svg+xml");
  EXPECT_THAT(svg, StartsWith("<svg"));
  auto screen = server.get("/api/sessions/" + id + "/screen").json();
  EXPECT_EQ(screen["mime"], "image/svg+xml");
  EXPECT_EQ(screen["mode"], "browse");
  EXPECT_GE(screen["seq"].get<int>(), 8);

  auto summary = poll.view()["session"];
  EXPECT_EQ(summary["actions"], 9);
  EXPECT_EQ(summary["input_tokens"], 19200);
  auto listed = server.get("/api/sessions").json()["sessions"];
  ASSERT_EQ(listed.size(), 1u);
  // The summary in the list is the same JSON object the session view carries.
  EXPECT_EQ(listed[0], summary);
  auto stats = server.get("/api/stats").json();
  EXPECT_EQ(stats["ok"], true);
  EXPECT_EQ(stats["sessions"], 1);
  EXPECT_EQ(stats["jobs"], 1);
  EXPECT_EQ(stats["actions"], 9);

  // A chat turn in the same session: the echo reply in chat mode.
  auto sent = server.post("/api/sessions/" + id + "/message", R"({"message":"what is the weather like?"})");
  EXPECT_EQ(sent.status, 200);
  // Waiting for an empty queue and no current task as well as idle, so the chat turn has been
  // taken up and finished.
  ASSERT_TRUE(poll.until([](const json& v) {
    return v["session"]["status"] == "idle" && v["session"]["queue"] == 0 && v["session"]["current"].is_null();
  }));
  ASSERT_TRUE(poll.until_event("reply", "Demo mode. With a model set up, velmor would answer: \"what is the weather like?\""));
  EXPECT_EQ(poll.last_of("reply")->value("mode", ""), "chat");
}

TEST_F(Demo, PauseResumeStop) {
  std::string id = create(server, "search for flights to Lisbon");
  SessionPoller poll(server, id);
  // Two actions show the job is well under way before it is paused.
  ASSERT_TRUE(poll.until([&](const json&) { return poll.count("action") >= 2; }));

  auto paused = server.post("/api/sessions/" + id + "/pause");
  ASSERT_EQ(paused.status, 200);
  // The pause answer already shows "paused", while current stays a string: the task is held, not
  // dropped.
  EXPECT_EQ(paused.json()["session"]["status"], "paused");
  ASSERT_TRUE(poll.until([](const json& v) { return v["session"]["current"].is_string() && v["session"]["status"] == "paused"; }));
  ASSERT_TRUE(poll.until([&](const json&) {
    auto e = poll.last_of("checkpoint");
    return e && (*e)["text"].get<std::string>().starts_with("Paused at checkpoint");
  }));
  std::size_t actions_when_paused = poll.count("action");
  // 1.5 seconds in which a job that ignored the pause would have made more actions.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(poll.until([](const json&) { return true; }));
  // The count after the wait must equal the count when paused.
  EXPECT_EQ(poll.count("action"), actions_when_paused) << "nothing runs while paused";

  auto resumed = server.post("/api/sessions/" + id + "/resume");
  ASSERT_EQ(resumed.status, 200);
  EXPECT_TRUE(poll.until_event("status", "Resumed from the last checkpoint."));
  // Resuming carries on from the checkpoint, so new actions appear past the paused count.
  ASSERT_TRUE(poll.until([&](const json&) { return poll.count("action") > actions_when_paused; }));

  auto stopped = server.post("/api/sessions/" + id + "/stop");
  ASSERT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.json()["session"]["status"], "stopped");
  ASSERT_TRUE(poll.until_event("status", "Stopped. Nothing else will run."));
  // Reading after the last seen seq returns nothing: no event follows the stop, and no task is
  // current.
  auto view = server.get("/api/sessions/" + id + "?after=" + std::to_string(poll.last_seq())).json();
  EXPECT_EQ(view["events"], json::array());
  EXPECT_EQ(view["session"]["current"], nullptr);

  // Pausing a stopped session changes nothing and answers its summary.
  auto again = server.post("/api/sessions/" + id + "/pause");
  EXPECT_EQ(again.status, 200);
  // The pause on a stopped session succeeds with 200, keeps "stopped" and adds no event.
  EXPECT_EQ(again.json()["session"]["status"], "stopped");
  EXPECT_EQ(server.get("/api/sessions/" + id + "?after=" + std::to_string(poll.last_seq())).json()["events"],
            json::array());
}

// The same message goes to two sessions, answered once each way: the demo asks a desktop question
// before any action.
TEST_F(Demo, DesktopPermissionAnsweredBothWays) {
  const std::string question = "velmor wants to use the pointer on this Mac (demo). Allow it?";
  std::string refused = create(server, "open safari and check the menu bar");
  SessionPoller refusing(server, refused);
  ASSERT_TRUE(refusing.until([](const json& v) { return v["session"]["needs_confirm"] == true; }));
  EXPECT_EQ(refusing.view()["session"]["confirm_kind"], "desktop");
  EXPECT_EQ(refusing.view()["session"]["question"], question);
  auto denied = server.post("/api/sessions/" + refused + "/deny");
  EXPECT_EQ(denied.status, 200);
  EXPECT_EQ(denied.json()["session"]["needs_confirm"], false);
  ASSERT_TRUE(refusing.until_event(
      "reply", "Okay, I will stay in the browser. Tell me if you want me to try another way."));
  // A denied request runs no action at all; the session answers with a reply and stays in the
  // browser.
  EXPECT_EQ(refusing.count("action"), 0u);

  std::string allowed = create(server, "open safari and check the menu bar");
  SessionPoller allowing(server, allowed);
  ASSERT_TRUE(allowing.until([](const json& v) { return v["session"]["needs_confirm"] == true; }));
  auto confirmed = server.post("/api/sessions/" + allowed + "/confirm");
  // Confirming a desktop question sets desktop_allowed in the summary.
  EXPECT_EQ(confirmed.json()["session"]["desktop_allowed"], true);
  ASSERT_TRUE(allowing.until_event("status", "Allowed. velmor can use the pointer and keyboard in this session."));
  ASSERT_TRUE(allowing.until([&](const json&) { return allowing.count("action") >= 1; }));
  // The action that follows the approval is marked desktop mode.
  EXPECT_EQ(allowing.events().back()["mode"], "desktop");
  // Stops this session, whose job may still be running when the test ends.
  server.post("/api/sessions/" + allowed + "/stop");
}

TEST(UiRestart, SessionsComeBackAndRunningOnesArePaused) {
  // Both servers share this home directory, so the second one finds what the first one stored.
  velmor::testing::TempDir home;
  std::string running, finished;
  {
    UiServer first({.args = {"--demo"}, .home = home.path()});
    ASSERT_TRUE(first.started()) << first.err();
    // One finished session and one stopped in mid-run, so both outcomes of a restart are checked.
    finished = create(first, "what time is it?");
    SessionPoller done(first, finished);
    ASSERT_TRUE(done.until_event("reply"));
    running = create(first, "search for flights to Porto");
    SessionPoller poll(first, running);
    ASSERT_TRUE(poll.until([&](const json&) { return poll.count("action") >= 2; }));
    // SIGKILL cannot be caught, so the first server gets no chance to run any code on exit; the
    // second sees only what was already stored.
    ASSERT_EQ(::kill(first.process().pid(), SIGKILL), 0);
    first.wait_exit(std::chrono::seconds(10));
  }
  UiServer second({.args = {"--demo"}, .home = home.path()});
  ASSERT_TRUE(second.started()) << second.err();
  auto listed = second.get("/api/sessions").json()["sessions"];
  ASSERT_EQ(listed.size(), 2u);
  auto view = second.get("/api/sessions/" + running).json();
  EXPECT_EQ(view["session"]["status"], "paused");
  // The task text is kept as current, so resume knows what to pick up.
  EXPECT_EQ(view["current"], "search for flights to Porto");
  EXPECT_EQ(view["events"].back()["text"],
            "Paused because velmor closed while this was running. Resume to pick up from the last checkpoint.");
  // The finished session comes back idle, untouched by the restart.
  EXPECT_EQ(second.get("/api/sessions/" + finished).json()["session"]["status"], "idle");

  // Resume picks the task up and finishes it.
  ASSERT_EQ(second.post("/api/sessions/" + running + "/resume").status, 200);
  SessionPoller poll(second, running);
  ASSERT_TRUE(poll.until_event("reply", "", std::chrono::seconds(60))) << second.err();
  // The resumed task ends with a browse reply.
  EXPECT_EQ(poll.last_of("reply")->value("mode", ""), "browse");
}

TEST(UiRestart, ASessionWaitingForThePersonIsNotPausedAndItsAnswerRunsAtOnce) {
  velmor::testing::TempDir home;
  std::string id;
  {
    UiServer first({.args = {"--demo"}, .home = home.path()});
    ASSERT_TRUE(first.started()) << first.err();
    id = create(first, "open safari and check the menu bar");
    SessionPoller poll(first, id);
    // The session is left waiting for its desktop answer before the kill.
    ASSERT_TRUE(poll.until([](const json& v) {
      return v["session"]["needs_confirm"] == true && v["session"]["status"] == "idle";
    }));
    ASSERT_EQ(::kill(first.process().pid(), SIGKILL), 0);
    first.wait_exit(std::chrono::seconds(10));
  }
  // Work queued behind the question, as a message leaves it just before its
  // worker starts.
  const fs::path file = home.path() / "sessions" / (id + ".json");
  // The stored file is read and rewritten while no server runs, adding one queued message for the
  // second server to load.
  json stored = json::parse(std::ifstream(file));
  stored["queue"].push_back({{"text", "what time is it?"}});
  std::ofstream(file) << stored.dump();

  UiServer second({.args = {"--demo"}, .home = home.path()});
  ASSERT_TRUE(second.started()) << second.err();
  SessionPoller poll(second, id);
  ASSERT_TRUE(poll.until([](const json&) { return true; }));
  // No status event at all: a session waiting for the person is restored as it was, with its
  // question and its queued message, and gets no pause notice.
  EXPECT_EQ(poll.view()["session"]["status"], "idle");
  EXPECT_EQ(poll.view()["session"]["needs_confirm"], true);
  EXPECT_EQ(poll.view()["session"]["queue"], 1);
  EXPECT_FALSE(poll.has_event("status"));

  ASSERT_EQ(second.post("/api/sessions/" + id + "/confirm").status, 200);
  // Confirming runs the desktop script first and then answers the queued message right away.
  ASSERT_TRUE(poll.until_event("reply", "Demo mode. With a model set up, velmor would answer: \"what time is it?\""))
      << second.err();
  // The queued message ran without any call to resume.
  EXPECT_FALSE(poll.has_event("status", "Queued. Resume to run it."));
  EXPECT_EQ(poll.count("action"), 9u);  // the desktop script ran first
}

}  // namespace
}  // namespace velmor::ui
