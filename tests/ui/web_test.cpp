// The web page in real headless Chromium, driven by Playwright for Node
// (web/package-lock.json, installed by scripts/install_deps.sh) against the
// real `velmor ui`: the demo runner, or the fake model with the real browser
// server. Each case runs one scenario of web/scenarios.mjs; the checks that
// need the home folder (the written .env) are made here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/encoding.h"
#include "core/process.h"
#include "support/fake_provider.h"
#include "support/fake_signin.h"
#include "support/local_site.h"
#include "support/temp_dir.h"
#include "support/ui_server.h"

namespace velmor::ui {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using velmor::testing::FakeProvider;
using velmor::testing::FakeSignIn;
using velmor::testing::LocalSite;
using velmor::testing::TempDir;
using velmor::testing::UiServer;

const fs::path kWebDir = VELMOR_WEB_DIR;
const fs::path kScenarios = VELMOR_WEB_SCENARIOS;
const fs::path kShots = VELMOR_WEB_SHOTS;

class WebPage : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    node_ = core::find_program("node", path ? path : "");
    if (!node_) GTEST_SKIP() << "node is not installed";
    chromium_ = core::find_program("chromium", path ? path : "");
    if (!chromium_) GTEST_SKIP() << "chromium is not installed";
    if (!fs::exists(kWebDir / "node_modules" / "playwright"))
      GTEST_SKIP() << "Playwright is not installed in " << kWebDir.string() << "; run scripts/install_deps.sh";
  }

  // Runs one scenario against the server; its failures become this test's.
  void scenario(const std::string& name, const UiServer& server,
                std::map<std::string, std::string> env = {}) {
    ASSERT_TRUE(server.started()) << server.err();
    core::ProcessSpec spec;
    spec.program = node_->string();
    spec.args = {kScenarios.string(), name, "http://127.0.0.1:" + std::to_string(server.port()) + "/"};
    env["VELMOR_WEB_DIR"] = kWebDir.string();
    env["VELMOR_CHROMIUM"] = chromium_->string();
    env["VELMOR_SHOTS"] = kShots.string();
    spec.env_set = std::move(env);
    spec.stderr_mode = core::Stdio::Pipe;
    auto run = core::run_capture(spec, std::chrono::seconds(150));
    ASSERT_TRUE(run.has_value()) << run.error().to_string();
    EXPECT_FALSE(run->timed_out) << name << " did not finish";
    EXPECT_EQ(run->status.code, 0) << name << ":\n" << run->out << run->err << "\nserver:\n" << server.err();
  }

  std::optional<fs::path> node_;
  std::optional<fs::path> chromium_;
};

TEST_F(WebPage, EmptyStateAndFirstRunChecklist) {
  UiServer server({.args = {"--demo"}});
  scenario("empty", server);
}

// Only a compatible endpoint: the Model light is on and names it.
TEST_F(WebPage, CompatibleEndpointLightsTheModel) {
  UiServer server({.args = {"--demo"}, .env = {{"LLM_API_URL", "http://127.0.0.1:9/v1"}}});
  scenario("compatible", server);
}

TEST_F(WebPage, JobFromTheComposerWithTheFakeModelAndTheRealBrowser) {
  auto chromium = velmor::testing::chromium_for_tests();
  if (!chromium) GTEST_SKIP() << "npx or chromium is not installed";
  LocalSite site({{"/shop", LocalSite::html("<html><head><title>Shop</title></head><body><h1>Prices</h1>"
                                            "<p>Blue mug $12</p><p>Red plate $8</p></body></html>")}});
  FakeProvider fake;
  const std::string reflect = R"({"memories":[],"procedure":null,"note":""})";
  auto act = [](const std::string& tool, json args, const std::string& thought) {
    return json{{"tool", tool}, {"arguments", std::move(args)}, {"thought", thought}}.dump();
  };
  // Long enough for a report file.
  std::string answer = "The shop lists two items. " + std::string(520, '.');
  fake.push_text(R"({"kind":"task"})");
  fake.push_text(act("browser_navigate", {{"url", site.url("/shop")}}, "open the shop"));
  fake.push_text(json{{"tool", "done"}, {"thought", "read the prices"}, {"answer", answer},
                      {"result", {{"kind", "table"}, {"columns", json::array({"Item", "Price"})},
                                  {"rows", json::array({json::array({"Blue mug", "$12"}),
                                                        json::array({"Red plate", "$8"})})}}}}
                     .dump());
  fake.push_text(reflect);
  fake.push_text(R"({"kind":"task"})");
  fake.push_text(json{{"tool", "done"}, {"thought", "found it"}, {"answer", "Here is where to buy it."},
                      {"result", {{"kind", "links"},
                                  {"items", json::array({json::object({{"title", "Blue mug shop"},
                                                                       {"url", "https://example.com/mug"}}),
                                                         "javascript:alert(1)"})}}}}
                     .dump());
  fake.push_text(reflect);

  auto env = fake.env();
  env["PLAYWRIGHT_MCP_EXECUTABLE_PATH"] = *chromium;
  env["VELMOR_BROWSER_NO_SANDBOX"] = "1";
  UiServer server({.env = env});
  scenario("job", server, {{"VELMOR_SITE", site.url("/shop")}});
}

TEST_F(WebPage, ApprovalAnsweredBothWays) {
  UiServer server({.args = {"--demo"}});
  scenario("approval", server);
}

TEST_F(WebPage, PauseResumeStopOnTheDemo) {
  UiServer server({.args = {"--demo"}});
  scenario("controls", server);
}

TEST_F(WebPage, PollingCadence) {
  UiServer server({.args = {"--demo"}});
  scenario("polling", server);
}

TEST_F(WebPage, SettingsRoundTripToTheEnvFile) {
  UiServer server({.args = {"--demo"}});
  scenario("settings", server, {{"VELMOR_HOME_DIR", server.home().string()}});
  const fs::path file = server.home() / ".env";
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("OPENAI_API_KEY"));
  EXPECT_THAT(text.str(), HasSubstr("sk-test-123"));
  EXPECT_THAT(text.str(), HasSubstr("gpt-test"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A stored session whose every text carries markup, with the step rows,
// replies and prompts the page draws.
json fixture_session() {
  const std::string at = "2026-01-02T10:00:00Z";
  json events = json::array();
  auto push = [&](std::string kind, std::string mode, std::string tool, std::string text, std::string detail,
                  json extra = json::object()) {
    json e{{"seq", events.size() + 1}, {"at", at}, {"kind", kind}, {"mode", mode},
           {"tool", tool}, {"text", text}, {"detail", detail}};
    e.update(extra);
    events.push_back(e);
  };
  push("user", "", "", "<img src=x onerror=window.pwned=1> prices", "");
  push("action", "code", "plugin_describe", "see what jira offers", "jira.search_issues");
  push("action", "code", "plugin_call", "file the bug", R"({"arguments":{"summary":"x"},"tool":"jira.create_issue"})");
  push("action", "code", "repo_inspect", "run them", R"({"what":"test"})");
  push("action", "code", "repo_inspect", "see the diff", R"({"what":"diff"})");
  push("action", "code", "repo_inspect", "look around", R"({"what":"tree"})");
  push("action", "browse", "browser_snapshot", "<b>bold</b> step", "");
  push("action", "browse", "done", "finish", "");
  json table{{"result", {{"kind", "table"}, {"columns", json::array({"Item", "Note"})},
                         {"rows", json::array({json::array({"Mug", "<img src=x onerror=window.pwned=1>"})})}}},
             {"improvement", {{"procedure", "p_1"}, {"title", "Prices"}, {"run", 4}, {"steps", 6},
                              {"usd", 0.02}, {"first_steps", 10}, {"first_usd", 0.05}}}};
  push("reply", "browse", "", "<script>window.pwned=1</script> all done", table.dump(),
       {{"episode_id", "ep_demo"}, {"cost_usd", 0.02}});
  push("memory", "browse", "", "preference: likes window seats", "");
  json second{{"improvement", {{"procedure", "p_1"}, {"title", "Prices"}, {"run", 2}, {"steps", 12},
                               {"usd", 0.0}, {"first_steps", 10}, {"first_usd", 0.0}}}};
  push("reply", "browse", "", "Second run.", second.dump());
  push("confirm", "browse", "",
       "The shop needs you to sign in. Sign in in the built-in browser window, then tell me.", "");
  return json{{"id", "s_00000000000000f1"}, {"title", "<img src=x onerror=window.pwned=1> prices"},
              {"status", "idle"}, {"created_at", at}, {"updated_at", at}, {"active_ms", 65000},
              {"checkpoint", 2}, {"actions", 7}, {"cost_usd", 0.02}, {"input_tokens", 0},
              {"cached_tokens", 0}, {"output_tokens", 0},
              {"split", {{"system", 0}, {"memory", 0}, {"log", 0}, {"observation", 0}, {"steps", 0}}},
              {"queue", json::array()}, {"current", nullptr}, {"pending_confirm", nullptr},
              {"pending_kind", ""}, {"pending_task", nullptr}, {"pending_question", nullptr},
              {"pending_action", nullptr}, {"desktop_allowed", false}, {"steer", json::array()},
              {"mode", nullptr}, {"location", "https://www.example.org/tickets"}, {"next_seq", events.size() + 1},
              {"events", events}};
}

TEST_F(WebPage, StoredRowsAndPlantedMarkup) {
  TempDir data;
  fs::create_directories(data / "sessions");
  json session = fixture_session();
  std::ofstream(data / "sessions" / "s_00000000000000f1.json") << session.dump(2);
  UiServer server({.args = {"--demo"}, .env = {{"VELMOR_DATA_DIR", data.path().string()}}});
  ASSERT_EQ(server.get("/api/sessions").json()["sessions"].size(), 1u) << server.err();
  scenario("fixture", server);
}

// The provider's answer carries the account's e-mail in its ID token.
TEST_F(WebPage, ChatGptSignInFromSettings) {
  FakeSignIn signin;
  auto part = [](const std::string& s) {
    return core::base64_encode(s, core::Base64Alphabet::UrlSafe, core::Base64Padding::Without);
  };
  std::string id_token = part(R"({"alg":"none"})") + "." + part(R"({"email":"me@example.com"})") + ".sig";
  signin.push_token(200, json{{"access_token", "access-1"}, {"refresh_token", "refresh-1"},
                              {"expires_in", 3600}, {"id_token", id_token}}
                             .dump());
  UiServer server({.args = {"--demo"}, .env = signin.env()});
  scenario("signin", server);
  EXPECT_EQ(signin.token_requests().size(), 1u);
}

TEST_F(WebPage, WorksWithLottieAndMotionBlocked) {
  UiServer server({.args = {"--demo"}});
  scenario("blocked", server);
}

}  // namespace
}  // namespace velmor::ui
