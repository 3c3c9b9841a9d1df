/*
 * Tests the argument guards and rewrites the browser tool applies to what a model sends, using
 * fixed expected values and exact whole-string or whole-object comparisons. The guard tests turn
 * every Result into a string through error_of, so an accepted input and a refused one fit in the
 * same table. The normalization table pairs each tool and its input with the full object expected
 * back, so every derived key must appear and every original key must stay. The last two tests
 * cover moving a ref into target and trimming base64 image text.
 */
#include "tools/browser_args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/utf8.h"

namespace velmor::tools {
namespace {

using nlohmann::json;

// The exact list the blocked-tool message ends with. Its order and ", " separators must match byte
// for byte, because the test compares whole strings.
const char* kAllowed =
    "browser_read_page, browser_find, browser_navigate, browser_navigate_back, browser_snapshot, "
    "browser_click, browser_hover, browser_type, browser_fill_form, browser_select_option, "
    "browser_press_key, browser_wait_for, browser_tabs, browser_take_screenshot";

// An empty string means success, so an expected "" in the tables means the guard accepted the
// input. Any error is compared through its to_string form.
std::string error_of(const Result<void>& r) { return r ? "" : r.error().to_string(); }

TEST(BrowserGuards, AllowedToolsOnly) {
  // Every name in kBrowserTools must pass. Streaming the name shows which one failed.
  for (auto name : kBrowserTools) EXPECT_TRUE(check_allowed_tool(name)) << name;
  // Names outside the list, including the empty name, get the same message with the name in
  // backticks. For the empty name the text therefore contains two backticks with nothing between
  // them.
  for (const char* name : {"browser_evaluate", "browser_close", "browser_run_code_unsafe", ""})
    EXPECT_EQ(error_of(check_allowed_tool(name)),
              std::string("computer: blocked browser tool `") + name + "`. Allowed: " + kAllowed);
}

TEST(BrowserGuards, NavigateTakesOnlyHttpUrls) {
  // Surrounding blanks are tolerated and the scheme must be lowercase http or https. A non-string
  // url and a non-object argument fail with this same message.
  const std::string http = "computer: browser_navigate only allows http and https URLs";
  struct Case {
    json args;
    std::string error;
  };
  const Case cases[] = {
      {{{"url", "https://example.com"}}, ""},
      {{{"url", "  http://127.0.0.1:8080/x  "}}, ""},
      {{{"href", "https://example.com"}}, http},  // only `url` counts here
      {{{"url", "HTTPS://example.com"}}, http},
      {{{"url", "file:///etc/passwd"}}, http},
      {{{"url", "javascript:alert(1)"}}, http},
      {{{"url", 42}}, http},
      {json::array(), http},
      {{{"url", "https://example.com/" + std::string(1980, 'a')}}, ""},  // 2000 bytes
      {{{"url", "https://example.com/" + std::string(1981, 'a')}}, "computer: URL is too long"},
  };
  // Streaming c.args prints the JSON of the failing case.
  for (const auto& c : cases) EXPECT_EQ(error_of(check_navigate_url(c.args)), c.error) << c.args;
}

TEST(BrowserGuards, ElementActionsNeedASnapshotRef) {
  // From these cases, a ref must be a string of letters, digits, underscore or hyphen, up to 64
  // long. Sixty-four 'a' pass and 65 fail, and '#', the non-ASCII é, a number and a missing ref
  // all fail.
  const std::string need = "computer: this action needs a snapshot ref such as e12";
  for (const char* tool : {"browser_click", "browser_hover", "browser_type", "browser_select_option"}) {
    // SCOPED_TRACE tags every failure inside the loop with the tool being checked.
    SCOPED_TRACE(tool);
    EXPECT_EQ(error_of(check_snapshot_ref(tool, {{"ref", "e12"}})), "");
    EXPECT_EQ(error_of(check_snapshot_ref(tool, {{"ref", "f1e2_a-b"}})), "");
    EXPECT_EQ(error_of(check_snapshot_ref(tool, {{"ref", std::string(64, 'a')}})), "");
    EXPECT_EQ(error_of(check_snapshot_ref(tool, {{"ref", std::string(65, 'a')}})), need);
    EXPECT_EQ(error_of(check_snapshot_ref(tool, {{"ref", "button#go"}})), need);
    EXPECT_EQ(error_of(check_snapshot_ref(tool, {{"ref", "é1"}})), need);
    EXPECT_EQ(error_of(check_snapshot_ref(tool, {{"ref", 12}})), need);
    EXPECT_EQ(error_of(check_snapshot_ref(tool, json::object())), need);
  }
  // Tools outside the four element actions are not checked, so even an empty object passes for
  // fill_form and press_key.
  EXPECT_EQ(error_of(check_snapshot_ref("browser_fill_form", json::object())), "");
  EXPECT_EQ(error_of(check_snapshot_ref("browser_press_key", json::object())), "");
}

// One normalization case: the tool name, what the model sent, and the exact object expected back.
// Because the comparison is whole-object, any key added or left behind fails the case.
struct Rewrite {
  const char* tool;
  json in;
  json out;
};

// The element name is taken from label or name when one is given. When element is missing or blank
// it becomes "element <ref>". A ref that cannot be read, like "[]", gets no element at all.
TEST(NormalizeBrowserArgs, RewritesWhatModelsSend) {
  // The cases also fix these outcomes. Wait times 3000 give 3.0, 40 gives 15.0, and 0 and the
  // string "90" give 0.2, while "soon" is left as sent. Form fields that are not objects are
  // dropped, type defaults to textbox, and values become strings. Unknown tab actions become list,
  // and non-object input becomes an empty object.
  const Rewrite cases[] = {
      // A ref given as a selector, with the ref noise models add around it.
      {"browser_click", {{"selector", "[ref=e12]"}},
       {{"selector", "[ref=e12]"}, {"ref", "e12"}, {"element", "element e12"}}},
      {"browser_click", {{"element_ref", " \"'ref=e7'\" "}, {"label", "Buy"}},
       {{"element_ref", " \"'ref=e7'\" "}, {"label", "Buy"}, {"ref", "e7"}, {"element", "Buy"}}},
      {"browser_click", {{"ref", "e3"}, {"element", "  "}, {"description", "ignored"}},
       {{"ref", "e3"}, {"element", "element e3"}, {"description", "ignored"}}},
      {"browser_click", {{"ref", "[]"}}, {{"ref", "[]"}}},
      {"browser_click",
       {{"ref", "e1"}, {"double_click", "yes"}, {"button", "RIGHT"},
        {"modifiers", {"Shift", "ctrl", "Meta", 3}}},
       {{"ref", "e1"}, {"element", "element e1"}, {"double_click", "yes"}, {"doubleClick", true},
        {"button", "right"}, {"modifiers", {"Shift", "Meta"}}}},
      {"browser_click", {{"ref", "e1"}, {"button", "side"}, {"modifiers", {"ctrl"}}},
       {{"ref", "e1"}, {"element", "element e1"}, {"button", "side"}, {"modifiers", {"ctrl"}}}},
      {"browser_hover", {{"ref", "e5"}, {"name", "Menu"}},
       {{"ref", "e5"}, {"name", "Menu"}, {"element", "Menu"}}},
      // press_enter as the text "yes" submits; an explicit false stays as given.
      {"browser_type", {{"ref", "e4"}, {"value", " hi "}, {"press_enter", "yes"}},
       {{"ref", "e4"}, {"element", "element e4"}, {"value", " hi "}, {"text", "hi"},
        {"press_enter", "yes"}, {"submit", true}}},
      {"browser_type", {{"ref", "e4"}, {"text", 5}, {"submit", false}, {"slowly", 1}},
       {{"ref", "e4"}, {"element", "element e4"}, {"text", "5"}, {"submit", false},
        {"slowly", true}}},
      {"browser_select_option", {{"ref", "e9"}, {"value", "Red"}},
       {{"ref", "e9"}, {"element", "element e9"}, {"value", "Red"}, {"values", {"Red"}}}},
      {"browser_select_option", {{"ref", "e9"}, {"values", {"a", 1, "b"}}},
       {{"ref", "e9"}, {"element", "element e9"}, {"values", {"a", "b"}}}},
      {"browser_select_option", {{"ref", "e9"}, {"option", 3}},
       {{"ref", "e9"}, {"element", "element e9"}, {"option", 3}, {"values", {"3"}}}},
      {"browser_select_option", {{"ref", "e9"}},
       {{"ref", "e9"}, {"element", "element e9"}, {"values", json::array()}}},
      {"browser_press_key", {{"keys", "Enter"}}, {{"keys", "Enter"}, {"key", "Enter"}}},
      // one space is the space bar, not a blank to trim away
      {"browser_press_key", {{"key", " "}}, {{"key", "Space"}}},
      {"browser_fill_form",
       {{"fields",
         {{{"name", "Email"}, {"ref", "[ref=e2]"}, {"value", "a@b.c"}},
          {{"type", "checkbox"}, {"ref", "e3"}, {"value", true}},
          {{"ref", 7}, {"value", 12}},
          "not a field"}}},
       {{"fields",
         {{{"name", "Email"}, {"type", "textbox"}, {"ref", "e2"}, {"value", "a@b.c"}},
          {{"name", "field e3"}, {"type", "checkbox"}, {"ref", "e3"}, {"value", "true"}},
          {{"name", "field "}, {"type", "textbox"}, {"ref", ""}, {"value", "12"}}}}}},
      {"browser_fill_form", {{"fields", "x"}}, {{"fields", json::array()}}},
      {"browser_read_page", {{"start", "+9000"}, {"about", " prices "}},
       {{"start", 9000}, {"about", " prices "}, {"query", "prices"}}},
      {"browser_read_page", {{"start", -1}, {"query", "  "}},
       {{"start", -1}, {"query", "  "}}},
      {"browser_navigate", {{"href", " https://a.example "}},
       {{"href", " https://a.example "}, {"url", "https://a.example"}}},
      {"browser_wait_for", {{"time", 3000}}, {{"time", 3.0}}},
      {"browser_wait_for", {{"time", 0}}, {{"time", 0.2}}},
      {"browser_wait_for", {{"time", "90"}}, {{"time", 0.2}}},
      {"browser_wait_for", {{"time", 40}}, {{"time", 15.0}}},
      {"browser_wait_for", {{"time", "soon"}, {"text_gone", "Loading"}, {"text", " Done "}},
       {{"time", "soon"}, {"text_gone", "Loading"}, {"textGone", "Loading"}, {"text", "Done"}}},
      {"browser_tabs", {{"action", "Open"}}, {{"action", "list"}}},
      {"browser_tabs", {{"action", " SELECT "}, {"index", "2"}}, {{"action", "select"}, {"index", 2}}},
      {"browser_tabs", json::object(), {{"action", "list"}}},
      {"browser_find", {{"element", "Log in"}}, {{"element", "Log in"}, {"query", "Log in"}}},
      {"browser_snapshot", {{"depth", 2}}, {{"depth", 2}}},
      {"browser_snapshot", json("not an object"), json::object()},
  };
  // Printing the tool and the input dump identifies the failing row, since the rows carry no
  // labels of their own.
  for (const auto& c : cases)
    EXPECT_EQ(normalize_browser_args(c.tool, c.in), c.out) << c.tool << " " << c.in.dump();
}

// The string "nan" yields a null time rather than a number.
TEST(NormalizeBrowserArgs, WaitTimeNotANumberBecomesNull) {
  auto out = normalize_browser_args("browser_wait_for", {{"time", "nan"}});
  EXPECT_TRUE(out["time"].is_null());
}

// fix_ref renames ref to target in place. When a target is already present, the ref is dropped and
// the existing target wins. Objects without a ref are left unchanged.
TEST(FixRef, MovesRefToTargetUnlessATargetIsGiven) {
  json a = {{"ref", "e1"}, {"element", "x"}};
  fix_ref(a);
  EXPECT_EQ(a, json({{"target", "e1"}, {"element", "x"}}));
  json b = {{"ref", "e1"}, {"target", "e2"}};
  fix_ref(b);
  EXPECT_EQ(b, json({{"target", "e2"}}));
  json c = {{"key", "Enter"}};
  fix_ref(c);
  EXPECT_EQ(c, json({{"key", "Enter"}}));
}

// Blanks around the text and after the comma are trimmed, and only the png and jpeg data-URL
// prefixes are removed. A gif prefix stays, so that input comes back unchanged.
TEST(BareB64, StripsBlanksAndImagePrefixes) {
  EXPECT_EQ(bare_b64("  data:image/png;base64, iVBOR \n"), "iVBOR");
  EXPECT_EQ(bare_b64("data:image/jpeg;base64,/9j/"), "/9j/");
  EXPECT_EQ(bare_b64("data:image/gif;base64,R0lG"), "data:image/gif;base64,R0lG");
  EXPECT_EQ(bare_b64(" abc "), "abc");
}

}  // namespace
}  // namespace velmor::tools
