// velmor as a Model Context Protocol server over standard input and output:
// another agent hands jobs to the running app and follows them. Every tool
// is a call to the app's HTTP API on 127.0.0.1; nothing runs here.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace velmor::mcp_server {

// Answers JSON-RPC lines from standard input on standard output, one at a
// time in the order read, until standard input ends (success). Talks to the
// app on 127.0.0.1:`port` with the token in {home}/ui.token, read once here.
// Fails with "stdin: {error}" (a read error or a line that is not UTF-8) or
// "stdout: {error}" (a failed write), kind Computer.
Result<void> serve(std::uint16_t port);

}  // namespace velmor::mcp_server
