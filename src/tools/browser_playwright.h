// Starting the built-in browser: the Playwright MCP server (an installed
// copy under node, else through npx), in a fresh run directory, without the
// system's secrets in its environment.
// Internal to the tools module.
#pragma once

#include <filesystem>
#include <memory>

#include "core/error.h"
#include "core/process.h"
#include "tools/mcp_stdio.h"

namespace velmor::tools {

// The server's command line, working directory and environment for a server
// writing into `run_dir`, as the browser flags in the environment ask.
core::ProcessSpec playwright_spec(const std::filesystem::path& run_dir);

// Removes the run folders under `{run_base}/playwright-mcp` whose process
// no longer runs.
void remove_dead_runs(const std::filesystem::path& run_base);
// A fresh owner-only run folder "{run_base}/playwright-mcp/{pid}-{nanos}",
// after removing those of dead processes.
Result<std::filesystem::path> make_run_dir(const std::filesystem::path& run_base);

// Creates a run directory under `{run_base}/playwright-mcp`, starts the
// server there and performs the handshake. On failure nothing is left
// running and the run directory is gone.
Result<std::unique_ptr<McpStdio>> start_playwright(const std::filesystem::path& run_base);

}  // namespace velmor::tools
