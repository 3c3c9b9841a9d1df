// velmor mcp driven by the official MCP TypeScript SDK client (pinned in
// client/package-lock.json, installed by scripts/install_deps.sh): the
// handshake, the tool list with its schemas and a job from start to end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/process.h"
#include "mcp_server/expected_tools.h"
#include "mcp_server/fake_app.h"
#include "support/env_guard.h"
#include "support/fake_provider.h"
#include "support/local_site.h"
#include "support/run_velmor.h"
#include "support/temp_dir.h"
#include "support/ui_server.h"

namespace velmor::mcp_server {
namespace {

using nlohmann::json;
using velmor::testing::AppAnswer;
using velmor::testing::FakeApp;
using velmor::testing::TempDir;

std::filesystem::path client_dir() { return VELMOR_MCP_CLIENT_DIR; }

// The report of client/run_job.mjs for one job, or a skip/failure.
class SdkClient : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    node_ = core::find_program("node", path ? path : "");
    // GTEST_SKIP inside SetUp keeps the test body from running, so machines without node or the
    // SDK skip these tests instead of failing them.
    if (!node_) GTEST_SKIP() << "node is not installed";
    if (!std::filesystem::exists(client_dir() / "node_modules" / "@modelcontextprotocol" / "sdk"))
      GTEST_SKIP() << "the MCP SDK is not installed in " << client_dir().string() << "; run scripts/install_deps.sh";
  }

  // Runs client/run_job.mjs under node with the velmor binary, port, home and job text as
  // arguments; it prints a JSON report on standard output. The 150-second limit bounds the whole
  // run, including a job in the real app. A failed spawn records a failure and returns null JSON.
  json run_job(std::uint16_t port, const std::filesystem::path& home, const std::string& message) {
    core::ProcessSpec spec;
    spec.program = node_->string();
    spec.args = {(client_dir() / "run_job.mjs").string(), velmor::testing::velmor_binary().string(),
                 std::to_string(port), home.string(), message};
    spec.cwd = client_dir();
    spec.stderr_mode = core::Stdio::Pipe;
    auto run = core::run_capture(spec, std::chrono::seconds(150));
    if (!run) {
      ADD_FAILURE() << run.error().to_string();
      return json();
    }
    EXPECT_EQ(run->status.code, 0) << run->err;
    // Parsing without exceptions turns output that is not JSON into a discarded value, which the
    // next line reports together with both outputs.
    json report = json::parse(run->out, nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << run->out << run->err;
    return report;
  }

  // What every run shows before the job: who answered and the tools.
  static void expect_handshake(const json& report) {
    EXPECT_EQ(report["serverVersion"], json({{"name", "velmor"}, {"version", "0.1.0"}}));
    EXPECT_EQ(report["serverCapabilities"], json({{"tools", json::object()}}));
    // This compares parsed JSON, so key order does not matter here, unlike the byte comparison in
    // ToolIsExact.
    EXPECT_EQ(report["tools"], json::parse(velmor::testing::kExpectedToolList));
  }

  std::optional<std::filesystem::path> node_;
};

TEST_F(SdkClient, RunsAJobThroughTheFakeApp) {
  constexpr const char* kId = "s_00000000000000b2";
  FakeApp app;
  TempDir home;
  // The server is expected to send this file's content without the line feed as x-velmor-token,
  // and the last loop of the test checks that on every request.
  std::ofstream(home / "ui.token") << "sdk-token\n";
  app.answer("POST", "/api/sessions", {AppAnswer::json({{"id", kId}, {"ok", true}})});
  json user{{"seq", 1}, {"kind", "user"}, {"text", "Book a table for two at 8"}};
  json action{{"seq", 2}, {"kind", "action"}, {"tool", "browser_click"}};
  json reply{{"seq", 4}, {"kind", "reply"}, {"text", "Booked a table for two at 8."}};
  json created{{"id", kId}, {"status", "idle"}, {"queue", 1}, {"current", nullptr}, {"needs_confirm", false}};
  json running{{"id", kId}, {"status", "running"}, {"queue", 0}, {"current", "Book"}, {"needs_confirm", false}};
  json done{{"id", kId}, {"status", "idle"}, {"queue", 0}, {"current", nullptr}, {"needs_confirm", false}};
  // The three views are replayed in turn, and the wait ends on the third (idle, queue 0). The
  // later job_status gets the third view again, because the last answer repeats.
  app.answer("GET", std::string("/api/sessions/") + kId + "?after=0",
             {AppAnswer::json({{"ok", true}, {"session", created}, {"events", {user}}}),
              AppAnswer::json({{"ok", true}, {"session", running}, {"events", {user, action}}}),
              AppAnswer::json({{"ok", true}, {"session", done}, {"events", {user, action, action, reply}}})});
  app.answer("GET", "/api/sessions",
             {AppAnswer::json({{"ok", true}, {"sessions", {{{"id", kId}, {"status", "idle"}, {"title", "Book a table for two at 8"}}}}})});
  app.answer("GET", "/api/memory", {AppAnswer::json({{"ok", true}, {"memories", {{{"id", "m_1"}, {"text", "Prefers window tables"}}}}})});

  json report = run_job(app.port(), home.path(), "Book a table for two at 8");
  expect_handshake(report);
  EXPECT_EQ(report["start"]["text"],
            "Started session s_00000000000000b2. Poll with job_status or wait_for_job. If it needs the person (an "
            "approval, a sign-in, a question), the velmor app asks them.");
  // steps: 2 counts the two action events in the done view. The user and reply events are not
  // steps.
  std::string finished = "status: idle\nreply: Booked a table for two at 8.\nsteps: 2";
  ASSERT_EQ(report["waits"].size(), 1u) << report["waits"];
  EXPECT_EQ(report["waits"][0]["text"], finished);
  EXPECT_EQ(report["status"]["text"], finished);
  EXPECT_EQ(report["sessions"]["text"], "s_00000000000000b2 [idle] Book a table for two at 8");
  // The memory text is the app's JSON pretty-printed with a two-space indent and sorted keys.
  EXPECT_EQ(report["memory"]["text"], R"({
  "memories": [
    {
      "id": "m_1",
      "text": "Prefers window tables"
    }
  ],
  "ok": true
})");
  // waits is an array of results while the other parts are single results, so the first wait is
  // the one checked.
  for (const char* part : {"waits", "status", "sessions", "memory"})
    EXPECT_EQ(report[part].is_array() ? report[part][0]["isError"] : report[part]["isError"], false) << part;

  auto requests = app.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"message":"Book a table for two at 8"})");
  for (const auto& r : requests) EXPECT_EQ(r.header("x-velmor-token"), "sdk-token") << r.target;
  // Three views for the wait (created, running, done) and one for the status.
  EXPECT_EQ(app.count(std::string("/api/sessions/") + kId + "?after=0"), 4u);
}

// The whole road an agent takes: the SDK client starts a job in the real
// app, the job runs with the fake provider and the real browser, the wait
// ends only when the reply is there, and what the job learned is readable.
TEST_F(SdkClient, RunsAJobThroughTheRealApp) {
  auto chromium = velmor::testing::chromium_for_tests();
  if (!chromium) GTEST_SKIP() << "npx or chromium is not installed";
  velmor::testing::LocalSite site(
      {{"/menu", velmor::testing::LocalSite::html(
                     "<html><head><title>Menu</title></head><body><h1>Tonight</h1><p>Soup of the day: lentil</p>"
                     "</body></html>")}});
  velmor::testing::FakeProvider fake;
  auto act = [](const std::string& tool, json args, const std::string& thought) {
    return json{{"tool", tool}, {"arguments", std::move(args)}, {"thought", thought}}.dump();
  };
  // Four scripted model replies, used in push order. fake.pending() at the end checks that the job
  // consumed every one.
  fake.push_text(R"({"kind":"task"})");
  fake.push_text(act("browser_navigate", {{"url", site.url("/menu")}}, "open the menu"));
  fake.push_text(json{{"tool", "done"}, {"answer", "The soup of the day is lentil."}, {"thought", "read it"}}.dump());
  fake.push_text(
      R"({"memories":[{"kind":"preference","text":"Likes lentil soup","confidence":0.9}],"procedure":null,"note":""})");

  auto env = fake.env();
  // The browser path and the no-sandbox setting reach the app's browser through the environment
  // the UiServer starts with.
  env["PLAYWRIGHT_MCP_EXECUTABLE_PATH"] = *chromium;
  env["VELMOR_BROWSER_NO_SANDBOX"] = "1";
  velmor::testing::UiServer server({.env = env});
  ASSERT_TRUE(server.started()) << server.err();

  json report = run_job(server.port(), server.home(), "What is the soup of the day?");
  expect_handshake(report);
  std::string id = report.value("id", "");
  ASSERT_FALSE(id.empty()) << report.dump();
  // How many waits the client made depends on the real job's timing, so only the last wait has to
  // show the reply.
  ASSERT_FALSE(report["waits"].empty()) << report.dump();
  // The navigation and the finishing "done" are the job's two action events.
  std::string finished = "status: idle\nreply: The soup of the day is lentil.\nsteps: 2";
  EXPECT_EQ(report["waits"].back()["text"], finished) << server.err();
  EXPECT_EQ(report["status"]["text"], finished);
  EXPECT_EQ(report["sessions"]["text"], id + " [idle] What is the soup of the day?");
  EXPECT_NE(report["memory"]["text"].get<std::string>().find("Likes lentil soup"), std::string::npos)
      << report["memory"]["text"];
  // One hit shows the browser really loaded the page, and loaded it only once.
  EXPECT_EQ(site.hits("/menu"), 1);
  EXPECT_EQ(fake.pending(), 0u);

  // The job is the app's own: the person sees it in the session as typed.
  auto view = server.get("/api/sessions/" + id + "?after=0").json();
  ASSERT_FALSE(view["events"].empty());
  EXPECT_EQ(view["events"][0]["kind"], "user");
  EXPECT_EQ(view["events"][0]["text"], "What is the soup of the day?");
}

}  // namespace
}  // namespace velmor::mcp_server
