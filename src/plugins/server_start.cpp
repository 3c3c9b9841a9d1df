/*
 * Turns a manifest into a process spec and starts the plugin's server: the command runs with piped
 * standard input and output, an MCP client is attached to it, and the tools it lists at start are
 * kept with that client in a new Live. A failure at any step returns that step's error and no
 * Live.
 */
#include "plugins/server_start.h"

#include <filesystem>

#include "core/child_environment.h"

namespace velmor::plugins {

core::ProcessSpec server_spec(const Manifest& manifest) {
  core::ProcessSpec spec;
  spec.program = manifest.command;
  spec.args = manifest.args;
  spec.cwd = manifest.cwd ? std::optional<std::filesystem::path>(*manifest.cwd) : std::nullopt;
  // A plugin server is someone else's program: it starts from the
  // allow-list, so no key or token of velmor's reaches it unless its own
  // manifest sets one.
  std::map<std::string, std::string> extra = {{"NPM_CONFIG_UPDATE_NOTIFIER", "false"},
                                              {"NO_UPDATE_NOTIFIER", "1"}};
  // Assigned after the defaults, so a manifest's own value for either notifier variable wins.
  for (const auto& [k, v] : manifest.env) extra[k] = v;
  spec.env_start = core::EnvStart::Empty;
  spec.env_set = core::child_environment(extra);
  spec.stdin_mode = core::Stdio::Pipe;
  spec.stdout_mode = core::Stdio::Pipe;
  // Standard error goes to the parent's; only standard input and output are piped to the client.
  spec.stderr_mode = core::Stdio::Inherit;
  return spec;
}

Result<std::shared_ptr<Live>> start_server(const Manifest& manifest,
                                           std::chrono::seconds reply_timeout) {
  std::string label = "plugin " + manifest.name;
  auto child = core::Process::spawn(server_spec(manifest));
  if (!child)
    return fail(Error::computer("could not start " + label + " (`" + manifest.command +
                                "`): " + child.error().message()));
  auto client = VELMOR_TRY(tools::McpStdio::attach(label, std::move(*child),
                                                   std::filesystem::temp_directory_path(),
                                                   tools::RemoveWorkDir::No));
  client->set_reply_timeout(reply_timeout);
  // The MCP handshake comes first; tools are listed only after it succeeds.
  VELMOR_TRY(client->initialize());
  auto listed = VELMOR_TRY(client->list_tools());
  auto live = std::make_shared<Live>();
  live->client = std::move(client);
  live->tools = std::move(listed);
  return live;
}

}  // namespace velmor::plugins
