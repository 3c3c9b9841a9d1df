// The browser tool driving the real automation server (npx @playwright/mcp
// with the system's chromium) against pages served on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include <fmt/format.h>
#include <thread>

#include "core/environment.h"
#include "core/process.h"
#include "core/utf8.h"
#include "support/env_guard.h"
#include "support/local_site.h"
#include "support/temp_dir.h"
#include "tools/browser.h"
#include "tools/mcp_process_probe.h"

namespace velmor::tools {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using velmor::testing::escape_html;
using velmor::testing::LocalSite;
using velmor::testing::snapshot_ref;

// Notes of about 100 characters; 300 make some 30,000 characters of text,
// 1,600 (with the museum near the end) some 160,000.
std::string long_page(int notes = 300, int museum_at = 210) {
  // Note i names topics i % 6 and (i + 2) % 6. For example, note 7 mentions the river ferry and
  // school holidays (1 and 3). The page is long and repetitive, and the museum sentence is the
  // only one about a lighthouse or tickets.
  std::string body = "<html><head><title>Long read</title></head><body><h1>Town notes</h1>";
  const char* topics[] = {"gardens and hedges", "the river ferry", "market stalls",
                          "school holidays", "the bakery on the corner", "cycling lanes"};
  for (int i = 0; i < notes; ++i) {
    body += "<p>Note " + std::to_string(i) + " is about " + topics[i % 6] +
            ", and what the neighbours said about " + topics[(i + 2) % 6] + " this week.</p>";
    // The museum paragraph follows note museum_at. At 210 of 300 it sits well past the first read
    // window, and at 1500 of 1600 it lies near the end of the huge page.
    if (i == museum_at)
      body += "<p>The lighthouse museum opens at nine and closes at five; tickets cost four "
              "coins.</p>";
  }
  return body + "</body></html>";
}

// Four pages: a front page with a script button and a GET search form, a results page that echoes
// the query, and the long and huge reads.
std::map<std::string, LocalSite::Page> shop_pages() {
  return {
      {"/", LocalSite::html(
                "<html><head><title>Shop front</title></head><body><h1>Welcome</h1>"
                "<button onclick=\"document.getElementById('status').textContent='Button was "
                "pressed'\">Press me</button><p id=\"status\">Waiting</p>"
                "<form action=\"/search\" method=\"get\"><input name=\"q\" aria-label=\"Search "
                "query\"><button type=\"submit\">Search</button></form>"
                "<a href=\"/long\">Long read</a></body></html>")},
      {"/search",
       [](const LocalSite::Params& params) {
         auto q = params.find("q");
         // The query is HTML-escaped before it is echoed, and a missing q echoes as empty.
         return "<html><head><title>Results</title></head><body><p>You searched for: " +
                escape_html(q == params.end() ? "" : q->second) + "</p></body></html>";
       }},
      {"/long", LocalSite::html(long_page())},
      {"/huge", LocalSite::html(long_page(1600, 1500))},
  };
}

// Each test gets its own environment guard, temp dir, local site and Browser. Members are built in
// declaration order, so tmp_ exists before browser_ uses its path.
class BrowserReal : public ::testing::Test {
 protected:
  void SetUp() override {
    auto chromium = velmor::testing::chromium_for_tests();
    // The test is skipped, not failed, when no npx or chromium is found.
    if (!chromium) GTEST_SKIP() << "npx or chromium is not installed";
    // The server is pointed at the chromium that was found, and the sandbox is switched off
    // through VELMOR_BROWSER_NO_SANDBOX.
    env_.set("PLAYWRIGHT_MCP_EXECUTABLE_PATH", *chromium);
    env_.set("VELMOR_BROWSER_NO_SANDBOX", "1");
    env_.unset("VELMOR_BROWSER");
    env_.unset("VELMOR_BROWSER_HEADED");
  }

  // Records a failure but returns an empty ToolResult, so the test keeps running and later
  // expectations still report.
  ToolResult ok(Browser& browser, const std::string& name, json args = json::object()) {
    auto result = browser.call(ToolCall{name, std::move(args)});
    EXPECT_TRUE(result) << name << ": " << result.error().to_string();
    return result ? *result : ToolResult{};
  }
  // Shorthand for calls on the fixture's browser_.
  ToolResult ok(const std::string& name, json args = json::object()) {
    return ok(browser_, name, std::move(args));
  }

  velmor::testing::EnvGuard env_;
  velmor::testing::TempDir tmp_;
  LocalSite site_{shop_pages()};
  Browser browser_{BrowserOptions{tmp_.path()}};
};

TEST_F(BrowserReal, NavigatesClicksTypesAndFinds) {
  auto page = ok("browser_navigate", {{"url", site_.url("/")}});
  EXPECT_EQ(page.url, site_.url("/"));
  // The server links its snapshot file; the text carries the file's tree.
  EXPECT_THAT(page.text, HasSubstr("### Accessibility snapshot"));
  ASSERT_TRUE(page.image);
  // This server returns screenshots as JPEG.
  EXPECT_EQ(page.image->mime, "image/jpeg");
  EXPECT_FALSE(page.image->data.empty());

  auto snapshot = ok("browser_snapshot");
  EXPECT_THAT(snapshot.text, HasSubstr("heading \"Welcome\""));
  std::string button = snapshot_ref(snapshot.text, "button", "Press me");
  std::string box = snapshot_ref(snapshot.text, "textbox", "Search query");
  // An empty ref means the lookup found no such element. These assertions then fail and print the
  // snapshot.
  ASSERT_FALSE(button.empty()) << snapshot.text;
  ASSERT_FALSE(box.empty()) << snapshot.text;

  auto clicked = ok("browser_click", {{"ref", button}, {"element", "Press me"}});
  EXPECT_THAT(clicked.text, HasSubstr("Button was pressed"));

  // The ref arrives as a selector and the text as value with press_enter "yes", so normalization
  // runs end to end. Submitting the form lands on the search URL.
  auto typed = ok("browser_type", {{"selector", "[ref=" + box + "]"}, {"value", "blue shoes"},
                                   {"press_enter", "yes"}});
  // GET form encoding turns the space in the query into +.
  EXPECT_EQ(typed.url, site_.url("/search?q=blue+shoes"));
  EXPECT_THAT(typed.text, HasSubstr("You searched for: blue shoes"));

  // browser_find reports the page URL and a Find section containing the matching text.
  auto found = ok("browser_find", {{"query", "searched"}});
  EXPECT_THAT(found.text, HasSubstr("- Page URL: " + site_.url("/search?q=blue+shoes")));
  EXPECT_THAT(found.text, HasSubstr("### Find: "));
  EXPECT_THAT(found.text, HasSubstr("You searched for: blue shoes"));
  EXPECT_EQ(found.url, site_.url("/search?q=blue+shoes"));
}

TEST_F(BrowserReal, FailuresComeBackAsTextTheModelCanUse) {
  ok("browser_navigate", {{"url", site_.url("/")}});
  // A ref that does not exist is not a call error, so ok() passes. The text carries the failure
  // plus a fresh view of the page, so a valid ref can be picked.
  auto missed = ok("browser_click", {{"ref", "e999"}, {"element", "Nothing"}});
  EXPECT_THAT(missed.text, StartsWith("computer: browser_click failed: "));
  EXPECT_THAT(missed.text, HasSubstr("\n\n### Page now (after the failed attempt)\n"));
  EXPECT_THAT(missed.text, HasSubstr("button \"Press me\""));
  // A failed attempt reports no url.
  EXPECT_FALSE(missed.url);

  struct Refused {
    const char* tool;
    json args;
    const char* error;
  };
  // These guards refuse before the server is asked, and their refusals are real call errors. Only
  // the start of the allowed-tool list is compared.
  const Refused refused[] = {
      {"browser_evaluate", {{"function", "() => document.cookie"}},
       "computer: blocked browser tool `browser_evaluate`. Allowed: browser_read_page, "},
      {"browser_navigate", {{"url", "file:///etc/passwd"}},
       "computer: browser_navigate only allows http and https URLs"},
      {"browser_navigate", {{"url", "chrome://settings"}},
       "computer: browser_navigate only allows http and https URLs"},
  };
  for (const auto& r : refused) {
    auto result = browser_.call(ToolCall{r.tool, r.args});
    ASSERT_FALSE(result) << r.tool;
    EXPECT_THAT(result.error().to_string(), StartsWith(r.error));
  }
}

TEST_F(BrowserReal, ReadsLongPagesInWindowsAndByQuery) {
  ok("browser_navigate", {{"url", site_.url("/long")}});
  auto first = ok("browser_read_page");
  // A read without a start begins at character 0. The en dash after 0 is part of the header
  // format.
  EXPECT_THAT(first.text, StartsWith("### Page text\n- Title: Long read\n- Characters 0–"));
  // The window, header included, stays within 12,000 characters.
  EXPECT_LE(core::char_count(first.text), 12000u);
  EXPECT_EQ(first.url, site_.url("/long"));
  std::smatch m;
  // The text ends with a hint naming the next start, which the regex captures. On failure, the
  // last 300 bytes of the text are printed.
  ASSERT_TRUE(std::regex_search(first.text, m,
                                std::regex(R"(browser_read_page with \{"start": (\d+)\})")))
      << first.text.substr(first.text.size() - 300);
  std::string next = m[1].str();

  // start is sent as a string here, and normalization turns it into a number.
  auto second = ok("browser_read_page", {{"start", next}});
  EXPECT_THAT(second.text, HasSubstr("- Characters " + next + "–"));

  // A query returns the matching part of the page instead of a window at a start.
  auto focused = ok("browser_read_page", {{"query", "lighthouse museum tickets"}});
  EXPECT_THAT(focused.text, StartsWith("### Page text (focused)\n"));
  EXPECT_THAT(focused.text, HasSubstr("The lighthouse museum opens at nine"));
  EXPECT_LE(core::char_count(focused.text), 12000u);

  // A page far past one fetch: its true length is reported, any part of it
  // can be read with a start, and focused reading reaches its end.
  ok("browser_navigate", {{"url", site_.url("/huge")}});
  auto top = ok("browser_read_page", {{"start", 0}});
  // The number after "of" is the page's full length, not the length fetched.
  ASSERT_TRUE(std::regex_search(top.text, m, std::regex(R"(- Characters 0–\d+ of (\d+)\n)")));
  const auto total = std::stoul(m[1].str());
  EXPECT_GT(total, 150000u);
  // Starting 2000 before the end returns exactly the last 2000 characters, and the window ends at
  // the total.
  auto deep = ok("browser_read_page", {{"start", total - 2000}});
  EXPECT_THAT(deep.text, HasSubstr(fmt::format("- Characters {}–{} of {}\n", total - 2000, total, total)));
  // Note 1599 is the last note, so reaching it shows the window extends to the page end.
  EXPECT_THAT(deep.text, HasSubstr("Note 1599 is about"));
  auto museum = ok("browser_read_page", {{"query", "lighthouse museum tickets"}});
  // Focused reading also states the full length, and it finds the museum after note 1500, far past
  // the first window.
  EXPECT_THAT(museum.text, HasSubstr(fmt::format("- {} characters in all;", total)));
  EXPECT_THAT(museum.text, HasSubstr("The lighthouse museum opens at nine"));
}

// Whichever way a browser ends (closed by its job, closed because it was
// parked when the program is interrupted, or just dropped) no process the
// server started may outlive it.
TEST_F(BrowserReal, EndingABrowserLeavesNoProcessBehind) {
  // Starts a server by navigating, then records the server pid, its descendants and the run
  // directory while the browser is still alive.
  auto run_and_watch = [&](Browser& browser) {
    ok(browser, "browser_navigate", {{"url", site_.url("/")}});
    auto pid = browser.server_pid();
    EXPECT_TRUE(pid);
    auto tree = velmor::testing::descendants(pid.value_or(0));
    EXPECT_GE(tree.size(), 2u) << "npx, the server and chromium are expected";
    // The server pid is added so that its own exit is checked too.
    tree.push_back(pid.value_or(0));
    return std::make_pair(tree, browser.run_dir().value_or(""));
  };
  auto expect_gone = [](const std::vector<pid_t>& tree, const std::filesystem::path& dir) {
    // Each process gets up to 5 s to exit, and the run directory must also be gone.
    for (pid_t p : tree) EXPECT_TRUE(velmor::testing::wait_gone(p, 5s)) << "pid " << p;
    EXPECT_FALSE(std::filesystem::exists(dir));
  };

  // First way: an explicit close on the fixture's browser.
  auto [closed_tree, closed_dir] = run_and_watch(browser_);
  browser_.close();
  EXPECT_FALSE(browser_.started());
  expect_gone(closed_tree, closed_dir);

  auto parked = std::make_unique<Browser>(BrowserOptions{tmp_.path()});
  auto [parked_tree, parked_dir] = run_and_watch(*parked);
  // Second way: parked under a key, then closed by close_parked_browsers, after which the key no
  // longer holds a browser.
  park_browser("s_integration", std::move(parked), site_.url("/"));
  close_parked_browsers();
  EXPECT_FALSE(take_parked_browser("s_integration"));
  expect_gone(parked_tree, parked_dir);

  auto dropped = std::make_unique<Browser>(BrowserOptions{tmp_.path()});
  auto [dropped_tree, dropped_dir] = run_and_watch(*dropped);
  // Third way: destroying the Browser without calling close must still end its processes and
  // remove its directory.
  dropped.reset();
  expect_gone(dropped_tree, dropped_dir);
}

}  // namespace
}  // namespace velmor::tools
