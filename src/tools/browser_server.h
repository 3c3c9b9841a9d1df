// Where the browser-automation server is installed and how it is started.
// Starting it through npx costs about 0.6 s of npm's own work before the
// server even loads, on every job; an installed copy is started with node
// directly, and npx fetches the newest server only when no copy is found.
// Internal to the tools module.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::tools {

// The program and the arguments in front of the server's own flags.
struct ServerCommand {
  std::string program;
  std::vector<std::string> args;
};

// "{home}/browser-server": where installing the browser puts the server
// (and scripts/install_deps.sh its pinned version).
std::filesystem::path browser_server_dir();

// The server's cli.js, first in browser_server_dir(), else the newest
// version in npm's npx cache ($npm_config_cache, else ~/.npm, under
// "_npx"). None when neither holds one. The answer is kept while its file
// exists and the home and cache settings are unchanged.
std::optional<std::filesystem::path> installed_server();

// `node {cli.js}` for an installed server, else `npx --yes --quiet
// @playwright/mcp@latest`.
ServerCommand server_command();

// The playwright-core version an installed server at `cli_js` runs on;
// none when its package file cannot be read.
std::optional<std::string> server_engine_version(const std::filesystem::path& cli_js);

// Orders two dotted versions ("0.0.9" < "0.0.86"); a pre-release suffix
// after "-" is ignored.
bool version_less(std::string_view a, std::string_view b);

}  // namespace velmor::tools
