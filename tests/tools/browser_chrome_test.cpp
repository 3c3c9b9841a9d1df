// The browser tool on the person's Chrome: the process-wide bridge with an
// extension thread that answers like the real one.
#include <gtest/gtest.h>

#include <future>

#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "tools/bridge.h"
#include "tools/browser.h"

namespace velmor::tools {
namespace {

using nlohmann::json;

// Answers every command until "browser_done" and returns what it fetched.
std::vector<Command> serve_until_done(const std::function<json(const Command&)>& answer) {
  std::vector<Command> fetched;
  // The 20-command bound makes the loop end even if browser_done never comes. The five commands
  // this test expects fit well within it.
  for (int i = 0; i < 20; ++i) {
    auto command = Bridge::global().next_command();
    // An empty next_command ends serving early. The fetched list is then shorter, and the size
    // assertion below reports it.
    if (!command) break;
    fetched.push_back(*command);
    // Each command is completed under its own id, which is how the call waiting on the test thread
    // receives its answer.
    Bridge::global().complete(command->id, answer(*command));
    if (command->name == "browser_done") break;
  }
  return fetched;
}

TEST(BrowserChrome, ChosenWhenConnectedUnlessThePlaywrightSettingSaysOtherwise) {
  velmor::testing::CleanEnv env;
  velmor::testing::TempDir tmp;
  // Marking the bridge as seen lets Chrome count as connected for the Browser objects below.
  Bridge::global().seen("1.0");

  // VELMOR_BROWSER=playwright keeps the built-in browser (whose helper is
  // missing here), however connected Chrome is.
  env.set("VELMOR_BROWSER", "playwright");
  // PATH points at an empty directory, so the built-in server cannot start. The start failure
  // therefore shows that the Playwright setting won over Chrome.
  env.set("PATH", (tmp.path() / "empty").string());
  {
    Browser builtin(BrowserOptions{tmp.path() / "base"});
    auto refused = builtin.call({"browser_snapshot", json::object()});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("failed to start Playwright MCP")) << refused.error().message();
    EXPECT_FALSE(builtin.own_chrome());
    // No command was queued, so the extension thread started later never sees this refused call.
    EXPECT_EQ(Bridge::global().state().queue, 0u);
  }
  env.unset("VELMOR_BROWSER");

  const std::string png = "iVBORw0KGgoAAAANSUhEUg==";
  // The extension answers on its own thread because browser.call waits until the bridge command is
  // completed.
  auto extension = std::async(std::launch::async, [&] {
    return serve_until_done([&](const Command& c) -> json {
      // The screenshot is wrapped in blanks and a png data-URL prefix. The assertions below expect
      // bare base64 in image->data with mime image/png.
      if (c.name == "browser_navigate")
        return {{"text", "- heading \"Shop\" [ref=e1]\n- button \"Details\" [ref=e2]"},
                {"url", "https://shop.example/"},
                {"screenshot", " data:image/png;base64," + png + "\n"}};
      if (c.name == "browser_read_page")
        return {{"text", json{{"title", "Shop"}, {"url", "https://shop.example/"}, {"length", 11},
                              {"start", 0}, {"text", "Hello there"}}.dump()}};
      if (c.name == "browser_click") return {{"error", "element is not visible"}};
      return json::object();
    });
  });

  Browser browser(BrowserOptions{tmp.path() / "base"});
  // Both href and a padded url are sent. The url is trimmed, and href passes through untouched, as
  // fetched[0] shows below.
  auto opened = browser.call({"browser_navigate", {{"href", "x"}, {"url", " https://shop.example/ "}}});
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_TRUE(browser.own_chrome());
  EXPECT_NE(opened->text.find("button \"Details\" [ref=e2]"), std::string::npos) << opened->text;
  EXPECT_EQ(opened->url, "https://shop.example/");
  ASSERT_TRUE(opened->image);
  EXPECT_EQ(opened->image->mime, "image/png");
  EXPECT_EQ(opened->image->data, png);

  auto read = browser.call({"browser_read_page", json::object()});
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_NE(read->text.find("Hello there"), std::string::npos) << read->text;

  // A failure the extension reports reaches the model as the tool's error.
  auto clicked = browser.call({"browser_click", {{"selector", "[ref=e2]"}}});
  // An error key in the reply makes the call fail, with the message prefixed by "computer: chrome:
  // ".
  ASSERT_FALSE(clicked);
  EXPECT_EQ(clicked.error().to_string(), "computer: chrome: element is not visible");

  // Once chosen, Chrome stays, even under the Playwright setting.
  env.set("VELMOR_BROWSER", "playwright");
  // The setting has no effect now because this Browser already chose Chrome. The snapshot succeeds
  // on the empty reply.
  EXPECT_TRUE(browser.call({"browser_snapshot", json::object()}));
  // close sends browser_done, the command that ends serve_until_done.
  browser.close();
  EXPECT_FALSE(browser.started());

  auto fetched = extension.get();
  std::vector<std::string> names;
  for (const auto& c : fetched) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"browser_navigate", "browser_read_page", "browser_click",
                                             "browser_snapshot", "browser_done"}));
  ASSERT_EQ(fetched.size(), 5u);
  // Ids rise by exactly one per command, so no command was skipped or sent twice.
  for (std::size_t i = 1; i < fetched.size(); ++i) EXPECT_EQ(fetched[i].id, fetched[i - 1].id + 1);
  // The extension gets the normalized arguments, `ref` as it is.
  EXPECT_EQ(fetched[0].arguments, json({{"href", "x"}, {"url", "https://shop.example/"}}));
  // The selector produced ref e2 and the default element name. The extension receives ref, not
  // target.
  EXPECT_EQ(fetched[2].arguments, json({{"element", "element e2"}, {"ref", "e2"}, {"selector", "[ref=e2]"}}));
  // browser_done carries no arguments.
  EXPECT_EQ(fetched[4].arguments, json::object());
  Bridge::global().bye();
}

}  // namespace
}  // namespace velmor::tools
