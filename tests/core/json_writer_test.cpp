/*
 * Tests JsonWriter, which appends JSON to a string through begin, end, key and value calls, in a
 * compact or a two-space indented layout. write() walks an ordered_json tree and replays it as
 * those calls, so the output can be compared with nlohmann's dump. Other tests cover starting
 * inside an enclosing indent level and text that is not valid UTF-8.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace velmor::core {
namespace {

using nlohmann::ordered_json;
using Layout = JsonWriter::Layout;

// Writes `value` through the writer, member by member in its own order.
void write(JsonWriter& w, const ordered_json& value) {
  // Anything not listed, null among it, is written as null. Parsed non-negative integers are
  // number_unsigned, so no case here reaches the signed type.
  switch (value.type()) {
    case ordered_json::value_t::object:
      w.begin_object();
      for (const auto& [k, v] : value.items()) {
        w.key(k);
        write(w, v);
      }
      w.end_object();
      break;
    case ordered_json::value_t::array:
      w.begin_array();
      for (const auto& v : value) write(w, v);
      w.end_array();
      break;
    case ordered_json::value_t::string: w.text(value.get<std::string>()); break;
    case ordered_json::value_t::boolean: w.boolean(value.get<bool>()); break;
    case ordered_json::value_t::number_unsigned: w.number(value.get<std::uint64_t>()); break;
    case ordered_json::value_t::number_float: w.number(value.get<double>()); break;
    default: w.null(); break;
  }
}

std::string written(const ordered_json& value, Layout layout) {
  std::string out;
  JsonWriter w(out, layout);
  write(w, value);
  // ok() turns false when a value is refused, and error() then gives the reason.
  EXPECT_TRUE(w.ok()) << w.error();
  return out;
}

// Every file velmor stores was written by nlohmann's dump before this
// writer existed; both layouts must stay byte for byte what it wrote.
TEST(JsonWriter, LaysOutDocumentsExactlyAsNlohmannDumps) {
  const double inf = std::numeric_limits<double>::infinity();
  // The cases cover empty containers at top level and nested, escapes and control characters,
  // multibyte text, edge values of float formatting, non-finite numbers (which dump writes as
  // null), and keys that need escaping.
  const ordered_json cases[] = {
      ordered_json::object(),
      ordered_json::array(),
      "plain",
      std::uint64_t{0},
      ordered_json(nullptr),
      ordered_json::parse(R"({"z":1,"a":[],"m":{},"b":[{}],"c":[[]],"d":{"e":{"f":[1,[2,{}]]}}})"),
      {{"texts", {"q\"b\\s/n\nt\tr\r\b\f\x01\x1f\x7f", "Zürich 東京 😀", ""}}},
      {{"numbers", {0.1, 0.5, 1e-05, 100.0, 1e20, 123456789.125, -0.0, 5e-324, 1.7976931348623157e308,
                    -2.5, std::numeric_limits<std::uint64_t>::max()}}},
      {{"not finite", {NAN, inf, -inf}}, {"flags", {true, false}}, {"none", nullptr}},
      {{"key \"quoted\"\n", "v"}, {"ü", {{"deep", {{"deeper", ordered_json::array({1u, 2u})}}}}}},
  };
  for (const auto& value : cases) {
    // dump(2) is the indented form, dump() the compact one.
    EXPECT_EQ(written(value, Layout::Indented), value.dump(2)) << value.dump();
    EXPECT_EQ(written(value, Layout::Compact), value.dump()) << value.dump();
  }
}

// A record laid into a list written elsewhere sits one level in.
TEST(JsonWriter, ValueStartedDeeperIsIndentedAsInsideItsParent) {
  const ordered_json record = {{"id", "m_1"}, {"steps", {"a", "b"}}, {"runs", ordered_json::array()}};
  // The writer is told it starts at depth 1, so inner lines get four spaces and the closing brace
  // two, matching the record's place inside the array.
  std::string out = "[\n  ";
  JsonWriter w(out, Layout::Indented, JsonWriter::BadText::Refuse, 1);
  write(w, record);
  out += "\n]";
  EXPECT_EQ(out, ordered_json::array({record}).dump(2));
}

TEST(JsonWriter, TextThatIsNotUtf8IsRefusedOrReplaced) {
  const struct {
    std::string text;
    std::size_t index;
  } cases[] = {
      {"\xff", 0},
      {"ok \xC0\xAF", 3},           // overlong
      {"a\xED\xA0\x80", 1},         // a surrogate
      {"cut \xE6\x97", 4},          // a sequence cut short
      {"\xF4\x90\x80\x80 big", 0},  // past U+10FFFF
  };
  // The index in the error counts bytes within the string passed to text, not within the output;
  // for example, it is 1 for the surrogate after "a" and 3 for the overlong pair after "ok ".
  for (const auto& c : cases) {
    std::string out;
    JsonWriter refusing(out, Layout::Compact);
    refusing.begin_array();
    refusing.text("fine");
    refusing.text(c.text);
    refusing.text("also fine");
    refusing.end_array();
    EXPECT_FALSE(refusing.ok()) << c.text;
    EXPECT_EQ(refusing.error().rfind("invalid UTF-8 byte at index " + std::to_string(c.index) + ": 0x", 0), 0u)
        << refusing.error();

    std::string replaced;
    // Replace mode keeps ok() true and substitutes the bytes of the Unicode replacement character,
    // so the output still parses as a string.
    JsonWriter replacing(replaced, Layout::Compact, JsonWriter::BadText::Replace);
    replacing.text(c.text);
    EXPECT_TRUE(replacing.ok());
    auto back = nlohmann::json::parse(replaced, nullptr, false);
    ASSERT_TRUE(back.is_string()) << replaced;
    EXPECT_NE(back.get<std::string>().find("\xEF\xBF\xBD"), std::string::npos) << c.text;
  }
}

}  // namespace
}  // namespace velmor::core
