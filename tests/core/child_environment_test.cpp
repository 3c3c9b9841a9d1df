/*
 * Checks the filter that decides which of this process's environment variables a spawned child
 * inherits, and how extras given by the caller are laid over the result. The first test walks a
 * table of names through child_may_inherit. The second sets real variables through EnvGuard and
 * inspects the map that child_environment builds.
 */
#include "core/child_environment.h"

#include <gtest/gtest.h>

#include "support/env_guard.h"

namespace velmor::core {
namespace {

TEST(ChildEnvironment, AllowListByName) {
  struct Case {
    const char* name;
    bool passes;
  };
  // Each row pairs a name with the expected verdict. The last false rows show that matching is
  // anchored and case-sensitive, so a longer name, a lowercase path or an empty name is refused,
  // even though some lowercase names such as no_proxy pass.
  const Case cases[] = {
      {"PATH", true},
      {"HOME", true},
      {"USER", true},
      {"LOGNAME", true},
      {"SHELL", true},
      {"TMPDIR", true},
      {"LANG", true},
      {"LC_ALL", true},
      {"LC_CTYPE", true},
      {"TERM", true},
      {"TZ", true},
      {"HTTPS_PROXY", true},
      {"no_proxy", true},
      {"PLAYWRIGHT_BROWSERS_PATH", true},
      {"PLAYWRIGHT_MCP_EXECUTABLE_PATH", true},
      {"npm_config_cache", true},
      {"NPM_CONFIG_REGISTRY", true},
      // Credentials of every kind stay behind.
      {"npm_config__authToken", false},
      {"npm_config_//registry.npmjs.org/:_authToken", false},
      {"NPM_CONFIG_PASSWORD", false},
      {"npm_config_key", false},
      {"NPM_TOKEN", false},
      {"GITHUB_TOKEN", false},
      {"AWS_SECRET_ACCESS_KEY", false},
      {"OPENAI_API_KEY", false},
      {"VELMOR_UI_TOKEN", false},
      {"VELMOR_PAIRING_CODE", false},
      // Prefixes match at the start only, and exactly.
      {"XLC_ALL", false},
      {"MY_PLAYWRIGHT_TOKEN", false},
      {"PATHS", false},
      {"path", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(child_may_inherit(c.name), c.passes) << c.name;
}

TEST(ChildEnvironment, TakesTheAllowedSubsetAndLaysExtrasOverIt) {
  velmor::testing::EnvGuard env;
  env.set("GITHUB_TOKEN", "ghp_secret");
  env.set("LC_ALL", "C.UTF-8");
  env.set("TZ", "UTC");
  // Extras win over inherited values, so TZ becomes the given one. They are added even when the
  // name itself would be filtered, as GITHUB_TOKEN is here, because only the inherited part is
  // filtered.
  auto child = child_environment({{"TZ", "Asia/Tokyo"}, {"GITHUB_TOKEN", "given-on-purpose"},
                                  {"PLUGIN_SETTING", "x"}});
  EXPECT_EQ(child["LC_ALL"], "C.UTF-8");
  EXPECT_EQ(child["TZ"], "Asia/Tokyo");
  EXPECT_EQ(child["GITHUB_TOKEN"], "given-on-purpose");
  EXPECT_EQ(child["PLUGIN_SETTING"], "x");
  // Without extras, the token set in the environment stays out, and every name that does come
  // through passes the same check.
  EXPECT_EQ(child_environment().count("GITHUB_TOKEN"), 0u);
  for (const auto& [name, value] : child_environment())
    EXPECT_TRUE(child_may_inherit(name)) << name;
}

}  // namespace
}  // namespace velmor::core
