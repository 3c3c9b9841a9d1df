/*
 * Unit tests for parse_action, valid_result and Step::from_action. parse_action takes a model's
 * raw reply, which may wrap a JSON object in prose or a code fence. The tests fix which members it
 * reads, which alternative names it accepts, how loosely it reads `irreversible`, and the exact
 * error text when it fails. valid_result's size limits are checked directly, and also through
 * parse_action, where an invalid result is dropped but the answer is kept. Step::from_action is
 * checked for its short argument text, its clipped thought and its signature.
 */
#include <gtest/gtest.h>

#include "operator/action.h"
#include "operator/run_report.h"

namespace velmor::op {
namespace {

using nlohmann::json;

// The object sits between prose on both sides and is still found. `progress` loses its outer
// spaces, and an answer of only spaces reads as empty. `result` is unset because the reply carries
// none.
TEST(ParseAction, ReadsEveryMember) {
  auto a = parse_action(R"(Sure! {"thought":"see it","progress":"  done: x | left: y ","tool":"browser_click",
      "arguments":{"ref":"e1","element":"Go"},"irreversible":true,"answer":"  "} trailing)");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->tool, "browser_click");
  EXPECT_EQ(a->thought, "see it");
  EXPECT_EQ(a->progress, "done: x | left: y");
  EXPECT_EQ(a->arguments, (json{{"ref", "e1"}, {"element", "Go"}}));
  EXPECT_TRUE(a->irreversible);
  EXPECT_EQ(a->answer, "");
  EXPECT_FALSE(a->result);
}

// Case 1 shows "action" and "args" standing in for "tool" and "arguments". Case 2 shows `done:
// true` with no tool giving tool "done" and empty-object arguments. Case 3 shows a ```json fence
// stripped, and the string "no" read as false. Case 4 shows "arguments" winning when "args" is
// also present.
TEST(ParseAction, ToolFallbacksAndDefaults) {
  struct Case {
    const char* reply;
    const char* tool;
    json arguments;
  } cases[] = {
      {R"({"action":"browser_snapshot","args":{"a":1}})", "browser_snapshot", json{{"a", 1}}},
      {R"({"done":true,"answer":"Found it"})", "done", json::object()},
      {"```json\n{\"tool\":\"done\",\"irreversible\":\"no\"}\n```", "done", json::object()},
      {R"({"tool":"x","arguments":{"b":2},"args":{"a":1}})", "x", json{{"b", 2}}},
  };
  for (const auto& c : cases) {
    auto a = parse_action(c.reply);
    ASSERT_TRUE(a) << c.reply;
    EXPECT_EQ(a->tool, c.tool) << c.reply;
    EXPECT_EQ(a->arguments, c.arguments) << c.reply;
    EXPECT_FALSE(a->irreversible) << c.reply;
  }
}

// Per the table: booleans are taken as they are. Strings are trimmed and compared ignoring case,
// so "true", "yes" and "1" count. Any nonzero number counts, e.g. -2 and 0.5. Empty strings, null,
// arrays, objects and "nan" all read as false.
TEST(ParseAction, IrreversibleCountsWhateverWayTheModelWritesYes) {
  struct Case {
    const char* flag;
    bool irreversible;
  } cases[] = {{"true", true},    {"false", false},   {"\"true\"", true}, {"\" TRUE \"", true},
               {"\"yes\"", true}, {"\"Yes\"", true},  {"\"no\"", false}, {"\"false\"", false},
               {"1", true},       {"-2", true},       {"0.5", true},     {"0", false},
               {"\"1\"", true},   {"\"0\"", false},   {"\"\"", false},   {"null", false},
               {"[true]", false}, {"{}", false},      {"\"nan\"", false}};
  for (const auto& c : cases) {
    auto a = parse_action(std::string(R"({"tool":"browser_click","irreversible":)") + c.flag + "}");
    ASSERT_TRUE(a) << c.flag;
    EXPECT_EQ(a->irreversible, c.irreversible) << c.flag;
  }
}

// Every failure carries the "computer:" prefix. Text with no object gives "no JSON object". An
// object without a tool, a top-level array, and a number where the tool name should be all give
// "missing tool".
TEST(ParseAction, FailuresAreComputerErrors) {
  for (auto [reply, why] : {std::pair{"I will click the button now.", "computer: no JSON object in reply"},
                            std::pair{R"({"thought":"hmm"})", "computer: JSON action is missing tool"},
                            std::pair{"[1,2]", "computer: JSON action is missing tool"},
                            std::pair{R"({"tool":7})", "computer: JSON action is missing tool"}}) {
    auto a = parse_action(reply);
    ASSERT_FALSE(a) << reply;
    EXPECT_EQ(a.error().to_string(), why) << reply;
  }
}

// Copying an action's arguments recurses once per level: a reply nested
// 60,000 deep (120 KB) is unparsable, not a crash.
TEST(ParseAction, DeeplyNestedRepliesAreUnparsable) {
  const std::size_t deep = 60'000;
  // 60,000 '[' followed by 60,000 ']' makes 120,000 characters of nested arrays.
  const std::string nested = std::string(deep, '[') + std::string(deep, ']');
  // The nesting is placed once in `arguments` and once inside a `result` item, so both fields are
  // covered.
  for (const std::string& reply :
       {R"({"tool":"browser_click","arguments":)" + nested + "}",
        R"({"tool":"done","answer":"ok","result":{"kind":"list","items":[)" + nested + "]}}"}) {
    auto a = parse_action(reply);
    ASSERT_FALSE(a);
    // Too-deep input reports the same error as a reply with no object at all.
    EXPECT_EQ(a.error().to_string(), "computer: no JSON object in reply");
  }
  // 500 levels still parse, so ordinary nesting is untouched.
  const std::size_t fine = 500;
  auto shallow = parse_action(R"({"tool":"browser_click","arguments":)" + std::string(fine, '[') +
                              std::string(fine, ']') + "}");
  EXPECT_TRUE(shallow);
}

// Per the cases: "list" and "links" need 1 to 100 items. "table" allows up to 12 columns and 200
// rows, and every row must be an array. An unknown kind or a non-object fails.
TEST(ValidResult, ShapesAndLimits) {
  auto items = [](std::size_t n) { return json(std::vector<int>(n, 1)); };
  auto rows = [](std::size_t n) { return json(std::vector<json>(n, json::array({1}))); };
  struct Case {
    json result;
    bool valid;
  } cases[] = {
      {{{"kind", "list"}, {"items", items(1)}}, true},
      {{{"kind", "links"}, {"items", items(100)}}, true},
      {{{"kind", "links"}, {"items", items(0)}}, false},
      {{{"kind", "list"}, {"items", items(101)}}, false},
      {{{"kind", "table"}, {"columns", items(12)}, {"rows", rows(200)}}, true},
      {{{"kind", "table"}, {"columns", items(13)}, {"rows", rows(1)}}, false},
      {{{"kind", "table"}, {"columns", items(2)}, {"rows", rows(201)}}, false},
      {{{"kind", "table"}, {"columns", items(2)}, {"rows", json::array({1})}}, false},
      {{{"kind", "chart"}, {"items", items(1)}}, false},
      {json::array(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_result(c.result), c.valid) << c.result.dump();
  // An empty "links" result is invalid, so parse_action drops the result but still returns the
  // action with its answer.
  auto a = parse_action(R"({"tool":"done","answer":"ok","result":{"kind":"links","items":[]}})");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->result);
  EXPECT_EQ(a->answer, "ok");
}

// Three things are checked here. `args` becomes the url's value alone. A 130-character thought is
// cut to 120 characters plus "…". The signature is the tool name followed by the arguments dumped
// with keys in sorted order, "b" before "url", as nlohmann::json objects keep them.
TEST(StepFromAction, ShortArgsClippedThoughtAndSignature) {
  Action a;
  a.tool = "browser_navigate";
  a.thought = std::string(130, 't');
  a.arguments = {{"url", "https://a.test"}, {"b", 1}};
  auto s = Step::from_action(a, "ok");
  EXPECT_EQ(s.args, "https://a.test");
  EXPECT_EQ(s.thought, std::string(120, 't') + "…");
  EXPECT_EQ(s.signature, R"(browser_navigate {"b":1,"url":"https://a.test"})");
  EXPECT_EQ(s.result, "ok");
}

}  // namespace
}  // namespace velmor::op
