/*
 * Tests json_too_deep, a scan of raw text that reports nesting of arrays and objects deeper than
 * kMaxJsonDepth, or deeper than a limit passed in, without parsing.
 */
#include "core/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace velmor::core {
namespace {

// Opens depth levels that alternate between array and object, starting with an array, then closes
// them in reverse. For example, nested(3) is [{"a":[1]}].
std::string nested(std::size_t depth, const std::string& inside = "1") {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += i % 2 ? "{\"a\":" : "[";
  out += inside;
  for (std::size_t i = depth; i-- > 0;) out += i % 2 ? "}" : "]";
  return out;
}

TEST(JsonDepth, CountsArraysAndObjectsButNotStrings) {
  struct Case {
    std::string text;
    bool too_deep;
  } cases[] = {
      {nested(kMaxJsonDepth), false},
      {nested(kMaxJsonDepth + 1), true},
      {nested(100'000), true},
      // Brackets inside strings, escaped quotes included, are text.
      {"[\"" + std::string(10'000, '[') + "\"]", false},
      {"[\"\\\"" + std::string(10'000, '{') + "\"]", false},
      // Closing brackets beyond the opening ones never go below zero.
      {std::string(600, ']') + nested(kMaxJsonDepth), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json_too_deep(c.text), c.too_deep) << c.text.substr(0, 40);
  // With an explicit limit of 3, three levels pass and four are too deep.
  EXPECT_FALSE(json_too_deep("[[[]]]", 3));
  EXPECT_TRUE(json_too_deep("[[[[]]]]", 3));
}

}  // namespace
}  // namespace velmor::core
