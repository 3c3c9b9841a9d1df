#include "plugins/server_start.h"

#include <filesystem>

#include "core/environment.h"

namespace velmor::plugins {
namespace {

// Keys and tokens of velmor itself: a plugin server is someone else's
// program and gets none of them unless its manifest sets one.
constexpr const char* kSecretVariables[] = {
    "XAI_API_KEY",    "LLM_API_KEY",    "OPENAI_API_KEY",      "ANTHROPIC_API_KEY",
    "QUV_API_KEY",    "QDRANT_API_KEY", "VELMOR_PAIRING_CODE", "VELMOR_UI_TOKEN"};

}  // namespace

core::ProcessSpec server_spec(const Manifest& manifest) {
  core::ProcessSpec spec;
  spec.program = manifest.command;
  spec.args = manifest.args;
  spec.cwd = manifest.cwd ? std::optional<std::filesystem::path>(*manifest.cwd) : std::nullopt;
  spec.env_remove.assign(std::begin(kSecretVariables), std::end(kSecretVariables));
  spec.env_set = {{"NPM_CONFIG_UPDATE_NOTIFIER", "false"}, {"NO_UPDATE_NOTIFIER", "1"}};
  for (const auto& [k, v] : manifest.env) spec.env_set[k] = v;
  spec.stdin_mode = core::Stdio::Pipe;
  spec.stdout_mode = core::Stdio::Pipe;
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
  VELMOR_TRY(client->initialize());
  auto listed = VELMOR_TRY(client->list_tools());
  auto live = std::make_shared<Live>();
  live->client = std::move(client);
  live->tools = std::move(listed);
  return live;
}

}  // namespace velmor::plugins
