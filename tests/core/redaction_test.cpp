/*
 * Checks that registered secret values are replaced by [redacted] in plain text and in every
 * rendering of an error, including context added afterwards. Registration trims surrounding
 * spaces, and a value as short as "short" is never replaced.
 */
#include "core/redaction.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace velmor::core {
namespace {

TEST(Redaction, RegisteredValuesLeaveEveryErrorText) {
  register_secret("  tok-abcdefgh-1234  ");
  register_secret("tok-abcdefgh-1234-longer");  // holds the other: replaced whole
  register_secret("short");                      // too short to replace safely
  EXPECT_EQ(redact("a tok-abcdefgh-1234 b tok-abcdefgh-1234-longer c short"),
            "a [redacted] b [redacted] c short");
  Error e = Error::inference("http 401: Bearer tok-abcdefgh-1234");
  EXPECT_EQ(e.to_string(), "inference: http 401: Bearer [redacted]");
  Error wrapped = e.context("while asking with tok-abcdefgh-1234");
  EXPECT_EQ(wrapped.long_form(),
            "while asking with [redacted]: inference: http 401: Bearer [redacted]");
}

}  // namespace
}  // namespace velmor::core
