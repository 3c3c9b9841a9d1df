// The browser tool against a stand-in for npx that plays the automation
// server and records how it was started and what it was asked.
#include "tools/browser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "core/utf8.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "tools/mcp_process_probe.h"

namespace velmor::tools {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each of these names is given a value in SetUp, so when a test finds one missing from the
// server's recorded environment, that shows the Browser removed it rather than that it was never
// set.
const char* kSecrets[] = {"XAI_API_KEY",    "LLM_API_KEY",    "OPENAI_API_KEY",
                          "ANTHROPIC_API_KEY", "QUV_API_KEY", "QDRANT_API_KEY",
                          "VELMOR_PAIRING_CODE", "VELMOR_UI_TOKEN"};

// Folder of executables the tests put first on PATH, including an npx script that logs each start
// and each tool call it receives and answers them. VELMOR_TOOLS_FIXTURES is a build-time define.
std::filesystem::path fake_bin() {
  return std::filesystem::path(VELMOR_TOOLS_FIXTURES) / "fake_bin";
}

// Each test gets a new temp folder, an EnvGuard that restores every variable it touched, and one
// Browser whose run base is tmp/base. The Browser is built before SetUp changes the environment,
// so the variables checked in the tests must be read when the server starts, not when the Browser
// is constructed.
class BrowserFake : public ::testing::Test {
 protected:
  // The ASSERT comes first: a fatal failure in SetUp makes gtest skip the test body, so nothing
  // runs with a PATH that lacks the script.
  void SetUp() override {
    // Without the stand-ins the real npx would run, and reach the network.
    ASSERT_TRUE(std::filesystem::exists(fake_bin() / "npx")) << fake_bin();
    // Relies on PATH being set in the test run. Putting fake_bin in front makes its npx shadow any
    // other npx on PATH while keeping the rest of the search path.
    env_.set("PATH", fake_bin().string() + ":" + std::string(std::getenv("PATH")));
    // The npx script appends one JSON object per line to this file. Entries with "argv" record a
    // start (argv, cwd, env), and entries with "call" record a tool call.
    env_.set("PLAYWRIGHT_FAKE_NPX_LOG", log_path().string());
    // No installed server: the stand-in npx is what starts.
    env_.set("VELMOR_HOME", (tmp_ / "home").string());
    // With the home and the npm cache both inside the empty temp folder, no installed server is
    // found, so the Browser runs npx with its @latest arguments.
    env_.set("npm_config_cache", (tmp_ / "npm").string());
    // Clears the mode and the browser switches so each test starts headless, sandboxed and with
    // the script's default behaviour. A test that needs a switch sets it itself.
    env_.unset("PLAYWRIGHT_FAKE_NPX_MODE");
    env_.unset("VELMOR_BROWSER");
    env_.unset("VELMOR_BROWSER_HEADED");
    env_.unset("VELMOR_BROWSER_NO_SANDBOX");
    // A fixed value for every listed credential. The tests only check that the name is absent, so
    // the value itself does not matter.
    for (const char* secret : kSecrets) env_.set(secret, "secret-value");
  }

  // Inside the temp folder, so it disappears with the folder when the test ends.
  std::filesystem::path log_path() const { return tmp_ / "npx.log"; }
  // Run base handed to the Browser. Run folders are made under base/playwright-mcp.
  std::filesystem::path base() const { return tmp_ / "base"; }

  // Reads the whole log again on every call, so it reflects everything written so far. A missing
  // file gives an empty vector, because getline fails at once. A line that is not JSON makes
  // json::parse throw, which fails the test.
  std::vector<json> log() const {
    std::vector<json> entries;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) entries.push_back(json::parse(line));
    return entries;
  }
  // Keeps only the tool calls, in the order the server received them. Start records and node
  // records are dropped, so indices count calls alone.
  std::vector<json> calls() const {
    std::vector<json> out;
    for (auto& e : log())
      if (e.contains("call")) out.push_back(e);
    return out;
  }

  // One tool call through the Browser, which starts the server the first time it is needed. args
  // defaults to an empty object.
  Result<ToolResult> run(const std::string& name, json args = json::object()) {
    return browser_.call(ToolCall{name, std::move(args)});
  }

  velmor::testing::TempDir tmp_;
  velmor::testing::EnvGuard env_;
  // Declared after tmp_ because base() reads tmp_ in this initializer. Members are destroyed in
  // reverse order, so the Browser, and with it the server, goes before the environment is restored
  // and the temp folder is deleted.
  Browser browser_{BrowserOptions{base()}};
};

// The first call starts the server. The test checks the run folder, the exact argv, the working
// directory and the environment it received.
TEST_F(BrowserFake, StartsTheServerWithItsFlagsAndNoSecrets) {
  env_.set("VELMOR_BROWSER_NO_SANDBOX", "1");
  ASSERT_TRUE(run("browser_navigate", {{"url", "https://example.com/"}}));
  auto dir = browser_.run_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->parent_path(), base() / "playwright-mcp");
  // A run folder is named "<pid>-…" after the process that made it. A later start uses this prefix
  // to tell live runs from those a dead process left behind.
  EXPECT_THAT(dir->filename().string(), StartsWith(std::to_string(::getpid()) + "-"));

  json start = log().front();
  // Without an installed server, npx's own three arguments come first, then the server flags.
  // --no-sandbox is last, and present only because VELMOR_BROWSER_NO_SANDBOX=1 was set at the top
  // of this test.
  EXPECT_EQ(start["argv"], json({"--yes", "--quiet", "@playwright/mcp@latest", "--isolated",
                                 "--output-dir", dir->string(), "--file-paths", "absolute",
                                 "--timeout-action", "15000", "--headless", "--no-sandbox"}));
  // Both sides are made canonical because the temp path may pass through a symlink, which would
  // make the child's reported cwd differ in spelling only.
  EXPECT_EQ(std::filesystem::canonical(start["cwd"].get<std::string>()),
            std::filesystem::canonical(*dir));
  const json& env = start["env"];
  for (const char* secret : kSecrets) EXPECT_FALSE(env.contains(secret)) << secret;
  EXPECT_EQ(env["PLAYWRIGHT_MCP_OUTPUT_DIR"], dir->string());
  EXPECT_EQ(env["PLAYWRIGHT_MCP_FILE_PATHS"], "absolute");
  EXPECT_EQ(env["PLAYWRIGHT_MCP_TIMEOUT_SETTLE"], "50");
  EXPECT_EQ(env["NPM_CONFIG_UPDATE_NOTIFIER"], "false");
  EXPECT_EQ(env["NO_UPDATE_NOTIFIER"], "1");
}

// Credentials the system does not know by name (and values loaded from
// .env files) stay behind too: the server gets an allow-list.
TEST_F(BrowserFake, TheServerGetsOnlyTheAllowList) {
  // Variables expected to arrive unchanged. They cover home, locale, proxy, time zone, browser
  // location and npm cache.
  const std::map<std::string, std::string> passed = {
      {"HOME", "/home/someone"}, {"LANG", "en_US.UTF-8"}, {"LC_ALL", "C.UTF-8"},
      {"https_proxy", "http://127.0.0.1:3128"}, {"TZ", "Europe/Paris"},
      {"PLAYWRIGHT_BROWSERS_PATH", "/opt/engines"}, {"npm_config_cache", "/tmp/npm-cache"}};
  // Credential-like names, npm auth-token spellings and unknown project settings. One of them
  // carries the VELMOR_ prefix, so the prefix alone does not let a variable through.
  const char* kept_back[] = {"GITHUB_TOKEN", "AWS_SECRET_ACCESS_KEY", "NPM_TOKEN",
                             "npm_config__authToken", "NPM_CONFIG_//registry.example/:_authToken",
                             "SOME_PROJECT_DATABASE_URL", "VELMOR_HARMLESS"};
  for (const auto& [name, value] : passed) env_.set(name, value);
  for (const char* name : kept_back) env_.set(name, "secret-value");
  ASSERT_TRUE(run("browser_snapshot"));
  const json env = log().front()["env"];
  // value(name, "") gives "" for a missing key, so a dropped variable shows up as a mismatch
  // naming it.
  for (const auto& [name, value] : passed) EXPECT_EQ(env.value(name, ""), value) << name;
  // PATH is passed on, but it is only checked to contain fake_bin, since its exact value differs
  // by machine.
  EXPECT_THAT(env.value("PATH", ""), HasSubstr(fake_bin().string()));
  for (const char* name : kept_back) EXPECT_FALSE(env.contains(name)) << name;
  for (const char* secret : kSecrets) EXPECT_FALSE(env.contains(secret)) << secret;
}

// The headed switch removes --headless. NO_SANDBOX was cleared in SetUp, so the default also has
// no --no-sandbox.
TEST_F(BrowserFake, HeadedWhenAskedAndSandboxedByDefault) {
  env_.set("VELMOR_BROWSER_HEADED", "1");
  ASSERT_TRUE(run("browser_snapshot"));
  json argv = log().front()["argv"];
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--headless"), 0);
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--no-sandbox"), 0);
}

TEST_F(BrowserFake, ActionReadsTheSnapshotFileAndTakesAJpeg) {
  // The extra "href" key does not change the reported URL: result->url comes from the "url"
  // argument.
  auto result = run("browser_navigate", {{"href", "http://127.0.0.1:1/"}, {"url", "http://127.0.0.1:9/a"}});
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->url, "http://127.0.0.1:9/a");
  // The text is the snapshot the server wrote to a file in the run folder, read back by the
  // Browser.
  EXPECT_THAT(result->text, HasSubstr("### Accessibility snapshot\n- generic [ref=e1]:"));
  EXPECT_THAT(result->text, HasSubstr("button \"Log in\" [ref=e12]"));
  ASSERT_TRUE(result->image);
  EXPECT_EQ(result->image->mime, "image/jpeg");
  // The image data is the base64 string the script returns, passed through as is.
  EXPECT_EQ(result->image->data, "/9j/FAKE");
  auto sent = calls();
  // Exactly two calls: the navigate itself, then one screenshot that the Browser adds with type
  // jpeg.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["call"], "browser_take_screenshot");
  EXPECT_EQ(sent[1]["arguments"], json({{"type", "jpeg"}}));
}

// An installed server starts under node without npx: here a cli.js that
// records its own arguments and hands over to the stand-in server.
TEST_F(BrowserFake, AnInstalledServerStartsWithNode) {
  // home/browser-server is the first place installed_server() looks, so a package here makes the
  // Browser run node on its cli.js instead of npx.
  auto pkg = tmp_ / "home" / "browser-server" / "node_modules" / "@playwright" / "mcp";
  std::filesystem::create_directories(pkg);
  std::ofstream(pkg / "package.json") << R"({"version": "0.0.86"})";
  // This cli.js logs a {node: argv} line, then runs the npx script with the server flags, so the
  // later calls are still answered and logged.
  std::ofstream(pkg / "cli.js")
      << "const fs = require('fs');\n"
         "fs.appendFileSync(process.env.PLAYWRIGHT_FAKE_NPX_LOG, JSON.stringify({node: process.argv.slice(1)}) + '\\n');\n"
         "require('child_process').spawnSync('" << (fake_bin() / "npx").string()
      << "', ['@playwright/mcp@latest', ...process.argv.slice(2)], {stdio: 'inherit'});\n";
  auto result = run("browser_navigate", {{"url", "https://example.com/"}});
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->url, "https://example.com/");
  json start = log().front();
  // The node record is written before the npx script logs its start, so it is the first log entry.
  ASSERT_TRUE(start.contains("node")) << start.dump();
  auto dir = browser_.run_dir();
  ASSERT_TRUE(dir);
  // The cli.js path is followed by the same server flags, without npx's --yes, --quiet and package
  // argument.
  EXPECT_EQ(start["node"], json({(pkg / "cli.js").string(), "--isolated", "--output-dir",
                                 dir->string(), "--file-paths", "absolute", "--timeout-action",
                                 "15000", "--headless"}));
}

// With screenshots off, an action comes back without an image. An explicit take_screenshot still
// returns one.
TEST_F(BrowserFake, ScreenshotsOnlyWhenWantedOrAskedFor) {
  browser_.set_screenshots(false);
  auto navigated = run("browser_navigate", {{"url", "https://example.com/"}});
  ASSERT_TRUE(navigated) << navigated.error().to_string();
  EXPECT_FALSE(navigated->image);
  auto shot = run("browser_take_screenshot");
  ASSERT_TRUE(shot) << shot.error().to_string();
  ASSERT_TRUE(shot->image);
  EXPECT_EQ(shot->image->data, "/9j/FAKE");
  // With screenshots wanted, the model's own still takes one, not two, and
  // a type the model names is kept.
  browser_.set_screenshots(true);
  // With screenshots on, an explicit take_screenshot is not followed by a second one, and its
  // "png" type is kept.
  ASSERT_TRUE(run("browser_take_screenshot", {{"type", "png"}}));
  std::vector<std::string> names;
  std::vector<json> arguments;
  for (const auto& c : calls()) {
    names.push_back(c["call"]);
    arguments.push_back(c["arguments"]);
  }
  EXPECT_THAT(names, ElementsAre("browser_navigate", "browser_take_screenshot",
                                 "browser_take_screenshot"));
  // The explicit call at 279 had no type, and it was sent as jpeg.
  EXPECT_EQ(arguments[1], json({{"type", "jpeg"}}));
  EXPECT_EQ(arguments[2], json({{"type", "png"}}));
}

TEST_F(BrowserFake, AScreenshotFailureNeverFailsTheAction) {
  // In this mode the script fails the screenshot. The action keeps its text and returns no image.
  env_.set("PLAYWRIGHT_FAKE_NPX_MODE", "no-screenshot");
  auto result = run("browser_snapshot");
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_FALSE(result->image);
  EXPECT_THAT(result->text, HasSubstr("- Page URL: about:blank"));
}

// A "[ref=e12]" selector gains "element" and "target" keys, and the selector is kept. A fill_form
// field's "ref" becomes "target", with "type": "textbox" added. Each action is followed by a
// screenshot, so the two actions are calls 0 and 2 of 4.
TEST_F(BrowserFake, RefsGoOutAsTargets) {
  ASSERT_TRUE(run("browser_click", {{"selector", "[ref=e12]"}}));
  ASSERT_TRUE(run("browser_fill_form",
                  {{"fields", {{{"name", "Search"}, {"ref", "e13"}, {"value", "cats"}}}}}));
  auto sent = calls();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["arguments"],
            json({{"selector", "[ref=e12]"}, {"element", "element e12"}, {"target", "e12"}}));
  EXPECT_EQ(sent[2]["arguments"],
            json({{"fields",
                   {{{"name", "Search"}, {"type", "textbox"}, {"target", "e13"}, {"value", "cats"}}}}}));
}

TEST_F(BrowserFake, FailedPageActionShowsThePageNow) {
  // Asks the script for a longer page (9000) so that the cut under the failure text is exercised.
  env_.set("PLAYWRIGHT_FAKE_NPX_PAGE_CHARS", "9000");
  auto result = run("browser_click", {{"ref", "e99"}, {"element", "Ghost"}});
  // A failed click on a missing ref still returns success. The text is the server's error, a
  // marker, then a fresh snapshot cut to whole lines and at most 6000 characters. There is no url
  // and no image, and the last call is that snapshot.
  ASSERT_TRUE(result) << result.error().to_string();
  const std::string marker = "\n\n### Page now (after the failed attempt)\n";
  EXPECT_THAT(result->text,
              StartsWith("computer: browser_click failed: ### Error\nError: Ref e99 not found"));
  auto at = result->text.find(marker);
  ASSERT_NE(at, std::string::npos);
  std::string page = result->text.substr(at + marker.size());
  EXPECT_THAT(page, StartsWith("### Page\n- Page URL: about:blank"));
  // Cut to whole lines, saying what was left out.
  EXPECT_THAT(page, HasSubstr("button \"Log in\" [ref=e12]\n"));
  EXPECT_THAT(page, HasSubstr(" lines shown; the page is longer than one message."));
  EXPECT_LE(core::char_count(page), 6000u);
  EXPECT_FALSE(result->url);
  EXPECT_FALSE(result->image);
  EXPECT_EQ(calls().back()["call"], "browser_snapshot");
}

TEST_F(BrowserFake, OtherFailuresAreReturnedAsTheyAre) {
  // A failed navigate is returned as an error carrying the server's text, with no page appended,
  // unlike the failed click above.
  env_.set("PLAYWRIGHT_FAKE_NPX_MODE", "navigate-fails");
  auto result = run("browser_navigate", {{"url", "http://127.0.0.1:9/"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "computer: browser_navigate failed: ### Error\nError: net::ERR_CONNECTION_REFUSED");
}

TEST_F(BrowserFake, ReadPageRunsThePageScript) {
  env_.set("PLAYWRIGHT_FAKE_NPX_PAGE_TEXT", "Opening hours: nine to five.");
  // start is given as the string "0" and still yields a window from 0.
  auto result = run("browser_read_page", {{"start", "0"}});
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_THAT(result->text, StartsWith("### Page text\n- Title: Fake page\n"));
  EXPECT_THAT(result->text, HasSubstr("Opening hours: nine to five."));
  EXPECT_EQ(result->url, "about:blank");
  EXPECT_FALSE(result->image);
  auto sent = calls();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["call"], "browser_evaluate");
  // Rebuilds the exact page script. It splits body text into code points (after toWellFormed where
  // available), clamps start to the length, and returns title, url, length, start and count code
  // points. The comparison is exact, so any change to the script in Browser must be made here too.
  auto script = [](std::size_t start, std::size_t count) {
    return "() => { const b = document.body ? document.body.innerText : ''; const c = "
           "Array.from(b.toWellFormed ? b.toWellFormed() : b); const s = Math.min(" +
           std::to_string(start) +
           ", c.length); return JSON.stringify({title: document.title, url: location.href, "
           "length: c.length, start: s, text: c.slice(s, s + " +
           std::to_string(count) + ").join('')}); }";
  };
  // Without focus or query, the window is 12000 characters from the requested start.
  EXPECT_EQ(sent[0]["arguments"], json({{"function", script(0, 12000)}}));

  // A window is fetched from where the model asked; a reading that can be
  // focused fetches the whole text.
  struct Case {
    json args;
    std::string focus;
    std::size_t start, count;
  } cases[] = {
      {{{"start", 70000}}, "opening hours", 70000, 12000},
      {{{"query", "opening hours"}}, "", 0, 1000000},
      {json::object(), "opening hours", 0, 1000000},
      {json::object(), "", 0, 12000},
  };
  for (const auto& c : cases) {
    // The focus persists on the Browser between calls, so each case sets it, the empty ones
    // included.
    browser_.set_focus(c.focus);
    ASSERT_TRUE(run("browser_read_page", c.args));
    EXPECT_EQ(calls().back()["arguments"]["function"], script(c.start, c.count)) << c.args.dump();
  }
}

TEST_F(BrowserFake, FindSearchesAFreshSnapshot) {
  // The lowercase "log in" finds the line with "Log in". Only one fresh snapshot is requested,
  // with empty arguments.
  auto result = run("browser_find", {{"text", "log in"}});
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_THAT(result->text, HasSubstr("button \"Log in\" [ref=e12]"));
  EXPECT_EQ(result->url, "about:blank");
  auto sent = calls();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["call"], "browser_snapshot");
  EXPECT_EQ(sent[0]["arguments"], json::object());
}

// Each guard refuses the call before any server is started: evaluate is blocked, a non-http URL is
// refused, and a click without a ref is refused. The log stays empty.
TEST_F(BrowserFake, GuardsRefuseBeforeAnyServerStarts) {
  struct Case {
    const char* tool;
    json args;
    const char* error;
  };
  const Case cases[] = {
      {"browser_evaluate", {{"function", "() => 1"}}, "computer: blocked browser tool `browser_evaluate`"},
      {"browser_navigate", {{"url", "file:///etc/passwd"}},
       "computer: browser_navigate only allows http and https URLs"},
      {"browser_click", {{"element", "Buy"}}, "computer: this action needs a snapshot ref such as e12"},
  };
  for (const auto& c : cases) {
    auto result = run(c.tool, c.args);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().to_string(), StartsWith(c.error));
  }
  EXPECT_FALSE(browser_.started());
  EXPECT_TRUE(log().empty());
}

TEST_F(BrowserFake, MissingNpxLeavesNothingBehindAndIsRetried) {
  velmor::testing::TempDir empty;
  // A PATH holding only an empty folder makes npx impossible to find. The error carries the OS
  // error text.
  env_.set("PATH", empty.path().string());
  auto result = run("browser_snapshot");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "computer: failed to start Playwright MCP (`npx @playwright/mcp`). npx: No such file "
            "or directory (os error 2)");
  EXPECT_FALSE(browser_.started());
  // filesystem::is_empty throws if the folder is missing, so this also checks that playwright-mcp
  // is kept while the run folder inside it is removed.
  EXPECT_TRUE(std::filesystem::is_empty(base() / "playwright-mcp"));

  // /usr/bin and /bin are added so the script's own interpreter and tools can be found again. The
  // second attempt then starts normally.
  env_.set("PATH", fake_bin().string() + ":/usr/bin:/bin");
  EXPECT_TRUE(run("browser_snapshot"));
  EXPECT_TRUE(browser_.started());
}

TEST_F(BrowserFake, AServerThatDiesAtStartIsCleanedUp) {
  // The script exits during start. Both possible errors are accepted, because the exit can beat
  // the handshake write or follow it.
  env_.set("PLAYWRIGHT_FAKE_NPX_MODE", "exit-at-start");
  auto result = run("browser_snapshot");
  ASSERT_FALSE(result);
  // Whether the handshake was written before the child ended is a race.
  std::string error = result.error().to_string();
  EXPECT_TRUE(error.starts_with("computer: Playwright MCP closed (status=") ||
              error.starts_with("computer: mcp write: "))
      << error;
  EXPECT_FALSE(browser_.started());
  EXPECT_TRUE(std::filesystem::is_empty(base() / "playwright-mcp"));
}

TEST_F(BrowserFake, CloseStopsTheServerAndDeletesItsFiles) {
  ASSERT_TRUE(run("browser_navigate", {{"url", "https://example.com/"}}));
  pid_t server = *browser_.server_pid();
  auto dir = *browser_.run_dir();
  // page-1.yml is the snapshot file the server wrote into the run folder.
  ASSERT_TRUE(std::filesystem::exists(dir / "page-1.yml"));
  browser_.close();
  EXPECT_EQ(calls().back()["call"], "browser_close");
  EXPECT_FALSE(browser_.started());
  EXPECT_FALSE(std::filesystem::exists(dir));
  // Both the process group and the process itself are checked, so helpers the server started are
  // gone too.
  EXPECT_TRUE(velmor::testing::group_members(server).empty());
  EXPECT_FALSE(velmor::testing::process_alive(server));

  // A later call starts afresh.
  ASSERT_TRUE(run("browser_snapshot"));
  // A later start makes a new run folder with a different name.
  EXPECT_NE(*browser_.run_dir(), dir);
}

TEST_F(BrowserFake, DroppingABrowserStopsItsServer) {
  pid_t server = 0;
  {
    // Shares browser_'s base, but browser_ never started here, so after the scope ends the folder
    // must be empty.
    Browser other{BrowserOptions{base()}};
    ASSERT_TRUE(other.call(ToolCall{"browser_snapshot", json::object()}));
    server = *other.server_pid();
  }
  EXPECT_FALSE(velmor::testing::process_alive(server));
  EXPECT_TRUE(std::filesystem::is_empty(base() / "playwright-mcp"));
}

// A server killed (or crashed) between two calls is not the end of the
// browser: the next call starts a fresh one, and the model is told the
// page is gone.
TEST_F(BrowserFake, ADeadServerIsReplacedAndThePageLossIsSaid) {
  ASSERT_TRUE(run("browser_navigate", {{"url", "https://example.com/"}}));
  pid_t first = *browser_.server_pid();
  auto first_dir = *browser_.run_dir();
  // SIGKILL gives the server no chance to answer or clean up. wait_gone confirms it has ended
  // before the next call.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(velmor::testing::wait_gone(first, std::chrono::seconds(5)));

  auto began = std::chrono::steady_clock::now();
  auto result = run("browser_snapshot");
  ASSERT_TRUE(result) << result.error().to_string();
  // The 10 s bound shows the dead server is noticed and replaced within one call.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_THAT(result->text, StartsWith("The browser had stopped and a new one was started: the page "
                                       "it showed was lost, so open it again if you need it.\n\n"));
  EXPECT_THAT(result->text, HasSubstr("- Page URL: about:blank"));
  EXPECT_NE(*browser_.server_pid(), first);
  EXPECT_FALSE(std::filesystem::exists(first_dir));
  // The call after that is an ordinary one.
  auto next = run("browser_snapshot");
  ASSERT_TRUE(next);
  EXPECT_THAT(next->text, Not(HasSubstr("had stopped")));
  std::size_t starts = 0;
  for (const auto& entry : log()) starts += entry.contains("argv");
  // Exactly two starts: the first and the replacement. The notice appears only on the call that
  // made the replacement.
  EXPECT_EQ(starts, 2u);
}

// Run folders hold what the person's pages showed: owner-only, under the
// home, and those a crashed process left are removed at the next start.
TEST_F(BrowserFake, RunFoldersAreOwnerOnlyAndDeadOnesAreRemoved) {
  env_.set("VELMOR_HOME", (tmp_ / "home").string());
  // default_browser_run_base() is VELMOR_HOME/browser.
  EXPECT_EQ(default_browser_run_base(), tmp_ / "home" / "browser");

  // The child exits at once and is reaped, giving a pid of a process that is no longer running
  // (barring reuse).
  pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  auto runs = base() / "playwright-mcp";
  // A folder named for the dead pid must be removed. One named for this live process, and one with
  // no pid prefix, must be kept.
  const auto left_by_crash = runs / (std::to_string(dead) + "-123");
  const auto ours = runs / (std::to_string(::getpid()) + "-456");
  const auto other = runs / "notes";
  for (const auto& dir : {left_by_crash, ours, other}) std::filesystem::create_directories(dir);
  // A file inside shows the removal takes the folder's contents too.
  std::ofstream(left_by_crash / "page-1.yml") << "- heading \"Bank statement\"\n";

  ASSERT_TRUE(run("browser_snapshot"));
  EXPECT_FALSE(std::filesystem::exists(left_by_crash));
  EXPECT_TRUE(std::filesystem::exists(ours));
  EXPECT_TRUE(std::filesystem::exists(other));
  for (const auto& dir : {base(), runs, *browser_.run_dir()}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits, so each of the three folders must be exactly
    // owner rwx.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

}  // namespace
}  // namespace velmor::tools
