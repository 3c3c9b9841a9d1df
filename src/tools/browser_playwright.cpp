#include "tools/browser_playwright.h"

#include <unistd.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "core/child_environment.h"
#include "core/environment.h"
#include "tools/browser_server.h"

namespace velmor::tools {
namespace {

namespace fs = std::filesystem;

// How long the server waits after an action (browser_read_page's script
// included) for the work it triggered. Its default of 500 ms was most of a
// read_page step; requests an action starts are still waited for.
constexpr const char* kSettleMillis = "50";

bool env_is(const char* name, const char* value) { return core::get_env(name) == value; }

}  // namespace

core::ProcessSpec playwright_spec(const fs::path& run_dir) {
  core::ProcessSpec spec;
  ServerCommand server = server_command();
  spec.program = std::move(server.program);
  spec.args = std::move(server.args);
  spec.args.insert(spec.args.end(), {"--isolated", "--output-dir", run_dir.string(), "--file-paths",
                                     "absolute", "--timeout-action", "15000"});
  if (!env_is("VELMOR_BROWSER_HEADED", "1")) spec.args.push_back("--headless");
  if (env_is("VELMOR_BROWSER_NO_SANDBOX", "1")) spec.args.push_back("--no-sandbox");
  spec.cwd = run_dir;
  // The server runs pages from the web: it starts from the allow-list, so
  // no key or token of this process (or any other credential) reaches it.
  spec.env_start = core::EnvStart::Empty;
  spec.env_set = core::child_environment({{"PLAYWRIGHT_MCP_OUTPUT_DIR", run_dir.string()},
                                          {"PLAYWRIGHT_MCP_FILE_PATHS", "absolute"},
                                          {"PLAYWRIGHT_MCP_TIMEOUT_SETTLE", kSettleMillis},
                                          {"NPM_CONFIG_UPDATE_NOTIFIER", "false"},
                                          {"NO_UPDATE_NOTIFIER", "1"}});
  spec.stdin_mode = core::Stdio::Pipe;
  spec.stdout_mode = core::Stdio::Pipe;
  spec.stderr_mode = core::Stdio::Inherit;
  return spec;
}

Result<std::unique_ptr<McpStdio>> start_playwright(const fs::path& run_base) {
  fs::path dir = VELMOR_TRY(make_run_dir(run_base));
  auto remove_dir = [&] {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  };

  auto child = core::Process::spawn(playwright_spec(dir));
  if (!child) {
    remove_dir();
    return fail(Error::computer("failed to start Playwright MCP (`npx @playwright/mcp`). " +
                                child.error().to_string()));
  }
  // The pipes were asked for; the checks keep this start's own words.
  if (child->stdin_fd() < 0 || child->stdout_fd() < 0) {
    bool no_stdin = child->stdin_fd() < 0;
    child->stop_group();
    remove_dir();
    return fail(Error::computer(no_stdin ? "playwright mcp stdin missing"
                                         : "playwright mcp stdout missing"));
  }
  auto client = McpStdio::attach("Playwright MCP", std::move(*child), dir, RemoveWorkDir::Yes);
  if (!client) {
    remove_dir();
    return fail(client.error());
  }
  // A failed handshake releases the client, which stops the server and
  // deletes the run directory.
  VELMOR_TRY((*client)->initialize());
  return std::move(*client);
}

}  // namespace velmor::tools
