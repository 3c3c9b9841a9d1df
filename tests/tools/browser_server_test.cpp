// Finding the installed browser-automation server: the copy under the home
// first, else the newest one npx keeps in npm's cache, else npx itself.
#include "tools/browser_server.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace velmor::tools {
namespace {

namespace fs = std::filesystem;

// An installed server package under `prefix` at `version`, running on
// playwright-core `engine` when given.
fs::path put_server(const fs::path& prefix, const std::string& version,
                    const std::string& engine = "") {
  fs::path pkg = prefix / "node_modules" / "@playwright" / "mcp";
  fs::create_directories(pkg);
  std::ofstream(pkg / "cli.js") << "// server\n";
  std::ofstream(pkg / "package.json") << R"({"name": "@playwright/mcp", "version": ")" << version
                                      << "\"}";
  if (!engine.empty()) {
    fs::create_directories(prefix / "node_modules" / "playwright-core");
    std::ofstream(prefix / "node_modules" / "playwright-core" / "package.json")
        << R"({"version": ")" << engine << "\"}";
  }
  return pkg / "cli.js";
}

class ServerResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VELMOR_HOME", (tmp_ / "home").string());
    env_.set("npm_config_cache", (tmp_ / "npm").string());
    env_.unset("NPM_CONFIG_CACHE");
  }
  fs::path npx_dir(const std::string& hash) const { return tmp_ / "npm" / "_npx" / hash; }

  velmor::testing::TempDir tmp_;
  velmor::testing::EnvGuard env_;
};

TEST_F(ServerResolution, NothingInstalledFallsBackToNpx) {
  EXPECT_FALSE(installed_server());
  ServerCommand command = server_command();
  EXPECT_EQ(command.program, "npx");
  EXPECT_EQ(command.args, (std::vector<std::string>{"--yes", "--quiet", "@playwright/mcp@latest"}));
}

TEST_F(ServerResolution, NewestCopyInNpxCacheThenTheHomeCopyWins) {
  put_server(npx_dir("aaa"), "0.0.9");
  fs::path newest = put_server(npx_dir("bbb"), "0.0.86-beta");
  put_server(npx_dir("ccc"), "0.0.70");
  fs::create_directories(npx_dir("ddd"));  // a cached package of something else
  EXPECT_EQ(installed_server(), newest);

  // Installing under the home is found at the next start, older or not.
  fs::path home_copy = put_server(tmp_ / "home" / "browser-server", "0.0.1");
  // The copy found before is kept while it is there...
  EXPECT_EQ(installed_server(), newest);
  // ...and the search runs again once it is gone.
  fs::remove_all(npx_dir("bbb"));
  EXPECT_EQ(installed_server(), home_copy);
  ServerCommand command = server_command();
  EXPECT_EQ(command.program, "node");
  EXPECT_EQ(command.args, std::vector<std::string>{home_copy.string()});

  // Another home is another search.
  env_.set("VELMOR_HOME", (tmp_ / "other").string());
  EXPECT_EQ(installed_server(), npx_dir("ccc") / "node_modules" / "@playwright" / "mcp" / "cli.js");
}

TEST_F(ServerResolution, EngineVersionOfAnInstalledServer) {
  EXPECT_EQ(server_engine_version(put_server(tmp_ / "a", "0.0.86", "1.66.0-alpha-2026-11-18")),
            "1.66.0-alpha-2026-11-18");
  // npm's nested layout keeps the dependency inside the package.
  fs::path nested = put_server(tmp_ / "b", "0.0.86");
  fs::create_directories(nested.parent_path() / "node_modules" / "playwright-core");
  std::ofstream(nested.parent_path() / "node_modules" / "playwright-core" / "package.json")
      << R"({"version": "1.50.1"})";
  EXPECT_EQ(server_engine_version(nested), "1.50.1");
  EXPECT_FALSE(server_engine_version(put_server(tmp_ / "c", "0.0.86", "not a version")));
  EXPECT_FALSE(server_engine_version(put_server(tmp_ / "d", "0.0.86")));
}

TEST(VersionOrder, ComparesNumbersNotText) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  for (const Case& c : {Case{"0.0.9", "0.0.86", true}, Case{"0.0.86", "0.0.9", false},
                        Case{"1.2", "1.2.1", true}, Case{"1.10.0", "1.9.9", false},
                        Case{"0.0.86-alpha", "0.0.86", false}, Case{"2.0.0", "2.0.0", false}})
    EXPECT_EQ(version_less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

}  // namespace
}  // namespace velmor::tools
