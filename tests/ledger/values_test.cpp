// Point ids, collection names and the conversions between parameters,
// payloads and rows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ledger/ledger.h"
#include "ledger/values.h"

namespace velmor::ledger {
namespace {

using nlohmann::json;

// point_id hashes the bytes of the id into 64 bits. The empty string returns the starting value
// unchanged because no byte is mixed in.
TEST(PointId, IsFnv1aOfTheUtf8Bytes) {
  // Published FNV-1a 64-bit test vectors.
  EXPECT_EQ(point_id(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(point_id("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(point_id("foobar"), 0x85944171f73967e8ULL);
  EXPECT_NE(point_id("mem_1"), point_id("mem_2"));
}

// Each character that is not an ASCII letter or digit becomes one "_", whether it is a whole
// multi-byte UTF-8 sequence or a lone invalid byte. Then "_" and the suffix are appended: "日本"
// gives "__", which becomes "___memories".
TEST(CollectionName, ReplacesEveryCharacterThatIsNotAnAsciiLetterOrDigit) {
  const std::pair<std::string, std::string> cases[] = {
      {"thinkweave", "thinkweave_memories"},
      {"my-graph.v2", "my_graph_v2_memories"},
      {"a b", "a_b_memories"},
      {"café", "caf__memories"},       // é is one character, one "_"
      {"日本", "___memories"},          // two characters
      {std::string("x\xff", 2), "x__memories"},  // a stray byte counts as one
  };
  for (const auto& [graph, expected] : cases) EXPECT_EQ(collection_name(graph, "memories"), expected) << graph;
}

// NaN and infinity become JSON null, since JSON has no such numbers. param_text prints doubles in
// their shortest form without a trailing ".0" or an exponent: 1.0 gives "1" and 1e20 gives all 21
// digits.
TEST(ParamConversion, TextIntegerAndFloat) {
  EXPECT_EQ(param_json(QueryParam{std::string("x")}), json("x"));
  EXPECT_EQ(param_json(QueryParam{std::int64_t{7}}), json(7));
  EXPECT_EQ(param_json(QueryParam{0.8}).dump(), "0.8");
  EXPECT_TRUE(param_json(QueryParam{std::nan("")}).is_null());
  EXPECT_TRUE(param_json(QueryParam{std::numeric_limits<double>::infinity()}).is_null());

  EXPECT_EQ(param_text(QueryParam{std::string("abc")}), "abc");
  EXPECT_EQ(param_text(QueryParam{std::int64_t{-12}}), "-12");
  EXPECT_EQ(param_text(QueryParam{1.0}), "1");
  EXPECT_EQ(param_text(QueryParam{1e20}), "100000000000000000000");
  EXPECT_EQ(param_text(QueryParam{0.1}), "0.1");
  EXPECT_EQ(param_text(QueryParam{2.5}), "2.5");
}

// Null gives "" and strings come out without quotes. Arrays are flattened recursively and joined
// with commas, so the nested ["b", null] contributes "b,". Objects are dumped as JSON with keys in
// ascending order.
TEST(JsonString, ConvertsEveryKindOfValue) {
  const std::pair<json, std::string> cases[] = {
      {json(nullptr), ""},
      {json(true), "true"},
      {json(false), "false"},
      {json(3), "3"},
      {json(0.9), "0.9"},
      {json("plain text"), "plain text"},
      {json::array({"a", 2, json::array({"b", nullptr})}), "a,2,b,"},
      {json::object({{"b", 1}, {"a", "x"}}), R"({"a":"x","b":1})"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(json_string(value), expected) << value.dump();
}

TEST(JsonI64, NumbersAndDecimalTextsElseZero) {
  json payload = {{"int", 41},       {"float", 2.9},  {"negative", -3.7}, {"text", "+17"},
                  {"neg_text", "-5"}, {"bad", "12a"}, {"empty", ""},      {"bool", true},
                  {"huge", "99999999999999999999"}};
  EXPECT_EQ(json_i64(payload, "int"), 41);
  EXPECT_EQ(json_i64(payload, "float"), 2);
  EXPECT_EQ(json_i64(payload, "negative"), -3);
  EXPECT_EQ(json_i64(payload, "text"), 17);
  EXPECT_EQ(json_i64(payload, "neg_text"), -5);
  EXPECT_EQ(json_i64(payload, "bad"), 0);
  EXPECT_EQ(json_i64(payload, "empty"), 0);
  EXPECT_EQ(json_i64(payload, "bool"), 0);
  EXPECT_EQ(json_i64(payload, "huge"), 0);
  EXPECT_EQ(json_i64(payload, "absent"), 0);
}

// An id is appended only when it is not already in the array. A missing key gets a new array
// holding the id.
TEST(PushId, AddsOnlyWhatIsNotThere) {
  json step = {{"memory_ids", json::array({"m1"})}};
  push_id(step, "memory_ids", "m2");
  push_id(step, "memory_ids", "m1");
  push_id(step, "reason_ids", "r1");
  EXPECT_EQ(step["memory_ids"], json::array({"m1", "m2"}));
  EXPECT_EQ(step["reason_ids"], json::array({"r1"}));
}

}  // namespace
}  // namespace velmor::ledger
