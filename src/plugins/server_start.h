// Starting one plugin's server: its process, the MCP handshake and its tool
// list. Internal to src/plugins.
#pragma once

#include <chrono>
#include <memory>

#include "core/error.h"
#include "core/process.h"
#include "plugins/plugins.h"

namespace velmor::plugins {

// How the plugin's server is started: its command and arguments, its own
// process group, pipes for standard input and output, the working folder,
// and the allow-listed environment (never velmor's keys and tokens) with
// the manifest's own variables over it.
core::ProcessSpec server_spec(const Manifest& manifest);

// The running server with the tools it listed. Errors are kind Computer:
// "could not start plugin {name} (`{command}`): {error}", or the MCP
// client's own; whatever was started is stopped again on failure.
Result<std::shared_ptr<Live>> start_server(const Manifest& manifest,
                                           std::chrono::seconds reply_timeout);

}  // namespace velmor::plugins
