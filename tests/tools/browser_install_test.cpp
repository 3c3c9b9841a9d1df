// The engine installation against stand-ins for npm and npx.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "tools/browser.h"

namespace velmor::tools {
namespace {

using nlohmann::json;

// VELMOR_TOOLS_FIXTURES is a compile-time path. The npx and npm scripts kept there write their
// arguments to the log files this fixture reads back.
std::filesystem::path fake_bin() {
  return std::filesystem::path(VELMOR_TOOLS_FIXTURES) / "fake_bin";
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the stand-ins the real npx would run, and reach the network.
    ASSERT_TRUE(std::filesystem::exists(fake_bin() / "npx")) << fake_bin();
    // Prepending puts the fake_bin scripts first on PATH while the other system tools stay
    // reachable.
    env_.set("PATH", fake_bin().string() + ":" + std::string(std::getenv("PATH")));
    env_.set("PLAYWRIGHT_FAKE_NPX_LOG", (tmp_ / "npx.log").string());
    env_.set("FAKE_NPM_LOG", (tmp_ / "npm.log").string());
    // A short install time keeps most tests quick. The first test raises it so it can observe the
    // running state.
    env_.set("PLAYWRIGHT_FAKE_NPX_INSTALL_SECONDS", "0.2");
    env_.set("VELMOR_HOME", (tmp_ / "home").string());
    env_.set("npm_config_cache", (tmp_ / "npm").string());
    // Mode and version are cleared so that settings from one test never reach the next.
    env_.unset("PLAYWRIGHT_FAKE_NPX_MODE");
    env_.unset("FAKE_NPM_VERSION");
  }
  // Every test leaves the process-wide installation finished.
  void TearDown() override { finished(); }

  // Polls every 20 ms for up to 60 s and returns whatever state remains. A hung install therefore
  // shows as "running" in a failing expectation instead of blocking the suite.
  std::string finished() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (browser_install_state() == "running" && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return browser_install_state();
  }

  std::vector<json> npx_runs() {
    std::vector<json> runs;
    std::ifstream in(tmp_ / "npx.log");
    // Each log line is one JSON object whose argv array holds the npx command line.
    for (std::string line; std::getline(in, line);) runs.push_back(json::parse(line)["argv"]);
    return runs;
  }

  velmor::testing::TempDir tmp_;
  velmor::testing::EnvGuard env_;
};

TEST_F(Install, InstallsTheEngineTheServerDependsOnOnce) {
  // At 1.5 s the first install is still running when the second request arrives.
  env_.set("PLAYWRIGHT_FAKE_NPX_INSTALL_SECONDS", "1.5");
  install_builtin_browser();
  EXPECT_EQ(browser_install_state(), "running");
  install_builtin_browser();  // ignored while the first runs
  EXPECT_EQ(finished(), "done");
  // Exactly one npx run, pinned to the playwright-core version that npm view reports for the
  // server package.
  EXPECT_EQ(npx_runs(), (std::vector<json>{{"--yes", "playwright@1.2.3", "install", "chromium"}}));
  auto npm = core::read_file(tmp_ / "npm.log");
  ASSERT_TRUE(npm);
  const std::string server_dir = (tmp_ / "home" / "browser-server").string();
  // npm first installs the server under VELMOR_HOME/browser-server and only then is asked for the
  // engine version, so the log order is fixed.
  EXPECT_EQ(*npm, "install --prefix " + server_dir +
                      " --no-audit --no-fund @playwright/mcp@latest\n"
                      "view @playwright/mcp@latest dependencies.playwright-core\n");
}

// With a server installed the engine is the one that server runs on, and
// npm is not asked which that is.
TEST_F(Install, InstalledServerNamesItsEngine) {
  auto prefix = tmp_ / "home" / "browser-server" / "node_modules";
  std::filesystem::create_directories(prefix / "@playwright" / "mcp");
  std::filesystem::create_directories(prefix / "playwright-core");
  std::ofstream(prefix / "@playwright" / "mcp" / "cli.js") << "\n";
  // The installed package.json version is used verbatim, prerelease tag included.
  std::ofstream(prefix / "playwright-core" / "package.json") << R"({"version": "1.66.0-alpha"})";
  install_builtin_browser();
  EXPECT_EQ(finished(), "done");
  EXPECT_EQ(npx_runs(),
            (std::vector<json>{{"--yes", "playwright@1.66.0-alpha", "install", "chromium"}}));
  auto npm = core::read_file(tmp_ / "npm.log");
  ASSERT_TRUE(npm);
  EXPECT_EQ(npm->find("view"), std::string::npos) << *npm;
}

TEST_F(Install, UnreadableVersionFallsBackToLatest) {
  // npm output that is not a version makes the install use playwright@latest.
  env_.set("FAKE_NPM_VERSION", "npm warn something");
  install_builtin_browser();
  EXPECT_EQ(finished(), "done");
  ASSERT_EQ(npx_runs().size(), 1u);
  EXPECT_EQ(npx_runs()[0][1], "playwright@latest");
}

TEST_F(Install, FailureKeepsTheLastLinesOfTheErrorOutput) {
  env_.set("PLAYWRIGHT_FAKE_NPX_MODE", "install-fails");
  install_builtin_browser();
  // The state is "failed: " followed by the tail of npx's error output on a single line.
  EXPECT_EQ(finished(), "failed: line two  Error: no space left");
  // A new request after a failure runs again.
  env_.unset("PLAYWRIGHT_FAKE_NPX_MODE");
  // A failed state does not stick: a new request starts a fresh install.
  install_builtin_browser();
  EXPECT_EQ(finished(), "done");
}

TEST_F(Install, MissingNpxSaysWhereNodeIs) {
  std::filesystem::create_directories(tmp_ / "bin");
  std::filesystem::create_symlink(fake_bin() / "npm", tmp_ / "bin" / "npm");
  // PATH holds npm but no npx, so starting npx fails, and the message tells the user to install
  // Node.
  env_.set("PATH", (tmp_ / "bin").string() + ":/nonexistent");
  install_builtin_browser();
  EXPECT_EQ(finished(),
            "failed: could not run npx (npx: No such file or directory (os error 2)). Install Node "
            "from https://nodejs.org/en/download.");
}

}  // namespace
}  // namespace velmor::tools
