// Route helpers and the compiled-in web files, in process.
#include <gtest/gtest.h>

#include "ui/routes.h"
#include "ui/web_files.h"

namespace velmor::ui {
namespace {

TEST(WebFiles, ThePageIsCompiledIn) {
  const WebFile* page = find_web_file("/index.html");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  EXPECT_NE(page->bytes.find("<head>"), std::string_view::npos);
  EXPECT_EQ(find_web_file("/nope.js"), nullptr);
  for (const auto& f : web_files()) {
    EXPECT_TRUE(f.path.starts_with("/")) << f.path;
    EXPECT_FALSE(f.path.ends_with("package.json")) << f.path;
  }
}

TEST(WebFiles, TokenGoesIntoTheFirstHead) {
  EXPECT_EQ(page_with_token("<html><head><title>x</title></head><p><head></p>", "abc"),
            "<html><head><meta name=\"velmor-token\" content=\"abc\"><title>x</title></head><p><head></p>");
  EXPECT_EQ(page_with_token("<p>no head</p>", "abc"), "<p>no head</p>");
  // A token fixed by the environment cannot break out of the attribute.
  EXPECT_EQ(page_with_token("<head>", "a\"><script>"),
            "<head><meta name=\"velmor-token\" content=\"a&quot;&gt;&lt;script&gt;\">");
}

TEST(Routes, PercentDecode) {
  EXPECT_EQ(percent_decode("my%20repo"), "my repo");
  EXPECT_EQ(percent_decode("a+b%2"), "a+b%2");
}

}  // namespace
}  // namespace velmor::ui
