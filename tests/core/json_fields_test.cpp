/*
 * Tests JsonFields, which pulls typed members out of a parsed JSON object into existing variables
 * and keeps only the first problem as a message. read() drives one JsonFields over a Record with
 * one get per field and returns error(), which is empty on success. The list and fail calls share
 * that same first-problem slot.
 */
#include "core/json_fields.h"

#include <gtest/gtest.h>

namespace velmor::core {
namespace {

using nlohmann::json;
using Need = JsonFields::Need;

// Everything a reader of a stored record or a model's answer reads.
struct Record {
  std::string name;
  // The non-empty default lets a test see that a missing optional field is reset to none rather
  // than left alone.
  std::optional<std::string> note = "unset";
  double score = -1;
  std::optional<double> cost;
  // The defaults of 7 show which integer fields a document left untouched.
  std::uint64_t count = 7;
  std::uint32_t small = 7;
  bool flag = false;
  std::vector<std::string> tags;
};

std::string read(const json& value, Record& r) {
  JsonFields f(value);
  f.get("name", r.name, Need::Required);
  f.get("note", r.note);
  f.get("score", r.score);
  f.get("cost", r.cost);
  f.get("count", r.count);
  f.get("small", r.small);
  f.get("flag", r.flag);
  f.get("tags", r.tags);
  return f.error();
}

TEST(JsonFields, ReadsTypedFieldsAndKeepsDefaultsOfMissingOnes) {
  Record r;
  EXPECT_EQ(read(json::parse(R"({"name":"a","score":1.5,"count":3,"tags":["x","y"],"other":{}})"), r), "");
  EXPECT_EQ(r.name, "a");
  EXPECT_FALSE(r.note);  // missing: none
  EXPECT_EQ(r.score, 1.5);
  EXPECT_FALSE(r.cost);
  EXPECT_EQ(r.count, 3u);
  EXPECT_EQ(r.small, 7u);
  EXPECT_FALSE(r.flag);
  EXPECT_EQ(r.tags, (std::vector<std::string>{"x", "y"}));

  Record nulls;
  // null clears an optional. 4294967295 is the largest uint32 value, so it fits the 32-bit field.
  EXPECT_EQ(read(json::parse(R"({"name":"a","note":null,"cost":null,"small":4294967295})"), nulls), "");
  EXPECT_FALSE(nulls.note);
  EXPECT_FALSE(nulls.cost);
  EXPECT_EQ(nulls.small, 4294967295u);
}

TEST(JsonFields, KeepsTheFirstProblem) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"([1])", "expected an object, found array"},
      {R"({"note":"n"})", "missing field `name`"},
      {R"({"name":1})", "invalid type for `name`: expected a string, found number"},
      {R"({"name":"a","note":2})", "invalid type for `note`: expected a string or null, found number"},
      {R"({"name":"a","score":"1"})", "invalid type for `score`: expected a number, found string"},
      {R"({"name":"a","count":-1})", "invalid type for `count`: expected an unsigned integer, found number"},
      {R"({"name":"a","count":1.0})", "invalid type for `count`: expected an unsigned integer, found number"},
      {R"({"name":"a","small":4294967296})", "`small` is out of range for a 32-bit count"},
      {R"({"name":"a","flag":1})", "invalid type for `flag`: expected a boolean, found number"},
      {R"({"name":"a","tags":["x",2]})", "invalid type for `tags`: expected a list of strings, found array"},
      // Only the first of two problems.
      {R"({"name":"a","score":true,"flag":"no"})", "invalid type for `score`: expected a number, found boolean"},
  };
  // Each case reads into a fresh Record. The unsigned fields reject -1 and 1.0 alike, and the
  // 32-bit field rejects 4294967296 with its own range message.
  for (const auto& c : cases) {
    Record r;
    EXPECT_EQ(read(json::parse(c.text), r), c.error) << c.text;
  }
}

// list returns a pointer to the array, or nullptr. A missing optional list is no problem, but a
// missing required one, or a member that is not an array, records one, and a later fail() keeps
// the earlier message.
TEST(JsonFields, ListIsAListOrAProblemAndFailKeepsTheFirst) {
  const json value = json::parse(R"({"items":[1,2],"other":{}})");
  JsonFields f(value);
  ASSERT_NE(f.list("items"), nullptr);
  EXPECT_EQ(f.list("items")->size(), 2u);
  EXPECT_EQ(f.list("missing"), nullptr);
  EXPECT_TRUE(f.ok());
  EXPECT_EQ(f.list("missing", Need::Required), nullptr);
  EXPECT_EQ(f.error(), "missing field `missing`");
  f.fail("a later problem");
  EXPECT_EQ(f.error(), "missing field `missing`");

  JsonFields g(value);
  EXPECT_EQ(g.list("other"), nullptr);
  EXPECT_EQ(g.error(), "invalid type for `other`: expected a list, found object");
}

}  // namespace
}  // namespace velmor::core
