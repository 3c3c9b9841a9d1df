#include <gtest/gtest.h>

#include "tools/snapshot_targets.h"

namespace velmor::tools {
namespace {

using nlohmann::json;
using Names = std::optional<std::vector<std::string>>;

// A checkout page as the browser server writes it: a payment form, a
// quoted name with a colon, a search part with its own button, a link.
constexpr const char* kPage = R"(### Page
- Page URL: http://127.0.0.1:8080/shop/cart?x=1
- Page Title: Checkout
### Snapshot
```yaml
- generic [ref=e1]:
  - heading "Checkout" [level=1] [ref=e2]
  - 'button "Yes: I''m sure" [ref=e3]'
  - button "Say \"hi\" now" [ref=e4]
  - generic [ref=e11]:
    - generic [ref=e12]:
      - text: Card
      - textbox "Card" [ref=e13]
    - combobox "Plan" [ref=e14]:
      - option "Keep data" [selected]
      - option "Wipe everything"
    - checkbox "Delete my account" [ref=e15]
    - button "Next" [ref=e16]
  - link "the blue link" [ref=e17] [cursor=pointer]:
    - /url: /account/delete
  - generic [ref=e18]:
    - textbox "Search" [active] [ref=e19]: kettle
    - button "Go" [ref=e20]
  - generic [ref=e21] [cursor=pointer]: Erase all data
```
)";

TEST(SnapshotTargets, ParsesElementLines) {
  auto nodes = parse_snapshot(kPage);
  ASSERT_EQ(nodes.size(), 18u);
  EXPECT_EQ(nodes[2].role, "button");
  EXPECT_EQ(nodes[2].name, "Yes: I'm sure");
  EXPECT_EQ(nodes[2].ref, "e3");
  EXPECT_EQ(nodes[3].name, "Say \"hi\" now");
  EXPECT_EQ(nodes[6].text, "Card");
  EXPECT_EQ(nodes[6].parent, 5);
  EXPECT_EQ(nodes[13].url, "/account/delete");
  EXPECT_TRUE(nodes[15].active);
  EXPECT_EQ(nodes[15].text, "kettle");
  EXPECT_EQ(nodes[17].text, "Erase all data");
}

TEST(SnapshotTargets, WhatEachActionReallyActsOn) {
  using V = std::vector<std::string>;
  struct Case {
    const char* tool;
    json args;
    Names targets;
  } cases[] = {
      // a click: the element's own name, whatever the model called it
      {"browser_click", {{"ref", "e16"}, {"element", "Search"}}, V{"Next"}},
      {"browser_click", {{"selector", "[ref=e3]"}}, V{"Yes: I'm sure"}},
      {"browser_click", {{"ref", "e17"}, {"element", "Help"}}, V{"the blue link"}},
      {"browser_click", {{"ref", "e21"}}, V{"Erase all data"}},
      {"browser_click", {{"ref", "e13"}}, V{}},   // a field only takes the focus
      {"browser_click", {{"ref", "e99"}}, std::nullopt},
      // typing: the buttons that submit the field's form, only with submit
      {"browser_type", {{"ref", "e13"}, {"text", "4242"}, {"submit", true}}, V{"Next"}},
      {"browser_type", {{"ref", "e13"}, {"text", "4242"}, {"press_enter", "yes"}}, V{"Next"}},
      {"browser_type", {{"ref", "e19"}, {"text", "tea"}, {"submit", true}}, V{"Go"}},
      {"browser_type", {{"ref", "e13"}, {"text", "4242"}}, V{}},
      // a select: the chosen option, every option for an unknown value
      {"browser_select_option", {{"ref", "e14"}, {"values", {"wipe everything"}}}, V{"Wipe everything"}},
      {"browser_select_option", {{"ref", "e14"}, {"values", {"Keep data"}}}, V{"Keep data"}},
      {"browser_select_option", {{"ref", "e14"}, {"value", "w"}}, V{"w", "Keep data", "Wipe everything"}},
      // a form: what each field's setting does
      {"browser_fill_form",
       {{"fields",
         {{{"name", "Card"}, {"type", "textbox"}, {"ref", "e13"}, {"value", "Send all"}},
          {{"name", "Plan"}, {"type", "combobox"}, {"ref", "e14"}, {"value", "Wipe everything"}},
          {{"name", "Newsletter"}, {"type", "checkbox"}, {"ref", "e15"}, {"value", "true"}}}}},
       V{"Wipe everything", "Delete my account"}},
      {"browser_fill_form", {{"fields", {{{"name", "x"}, {"ref", "e77"}, {"value", "1"}}}}}, std::nullopt},
      // keys: Enter in the focused search field submits its own part
      {"browser_press_key", {{"key", "Enter"}}, V{"Go"}},
      {"browser_press_key", {{"key", "Control+Enter"}}, V{"Go"}},
      {"browser_press_key", {{"key", " "}}, V{}},
      {"browser_press_key", {{"key", "Tab"}}, V{}},
      {"browser_hover", {{"ref", "e16"}}, V{}},
      {"browser_navigate", {{"url", "http://x.test/"}}, V{}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(action_targets(kPage, c.tool, c.args), c.targets) << c.tool << " " << c.args.dump();
}

TEST(SnapshotTargets, KeysFollowTheFocus) {
  std::string page = kPage;
  page.replace(page.find(" [active]"), 9, "");
  EXPECT_EQ(action_targets(page, "browser_press_key", {{"key", "Enter"}}), std::nullopt);
  std::string on_button = page;
  on_button.replace(on_button.find("button \"Next\" [ref"), 18, "button \"Next\" [active] [ref");
  EXPECT_EQ(action_targets(on_button, "browser_press_key", {{"key", "Enter"}}), Names({"Next"}));
  EXPECT_EQ(action_targets(on_button, "browser_press_key", {{"key", "Space"}}), Names({"Next"}));
  // The page itself focused: nothing on it takes the key.
  std::string on_page = page;
  on_page.replace(on_page.find("generic [ref=e1]"), 16, "generic [active] [ref=e1]");
  EXPECT_EQ(action_targets(on_page, "browser_press_key", {{"key", "Enter"}}), std::nullopt);
  EXPECT_EQ(action_targets("", "browser_click", {{"ref", "e1"}}), std::nullopt);
}

TEST(SnapshotTargets, LinksToAnAddress) {
  EXPECT_EQ(links_to(kPage, "http://127.0.0.1:8080/account/delete"), std::vector<std::string>{"the blue link"});
  EXPECT_EQ(links_to(kPage, "http://127.0.0.1:8080/account/delete/#top"), std::vector<std::string>{"the blue link"});
  EXPECT_TRUE(links_to(kPage, "http://127.0.0.1:8080/account").empty());
  std::string relative = kPage;
  relative.replace(relative.find("/url: /account/delete"), 21, "/url: delete?now=1");
  EXPECT_EQ(links_to(relative, "http://127.0.0.1:8080/shop/delete?now=1"), std::vector<std::string>{"the blue link"});
}

}  // namespace
}  // namespace velmor::tools
