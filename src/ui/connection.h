// One connection: one request read, checked, answered, closed.
#pragma once

#include <memory>

#include "core/config.h"
#include "ui/routes.h"

namespace velmor::ui {

// Reads one request from `fd` and answers it: the fonts directly, the
// extension's paths through its own routes, "/api/" paths after the guard,
// everything else through the routes. Does not close `fd`.
Result<void> handle_connection(int fd, const Config& config, const App& app);

// The body of a connection thread: handle_connection, then on its error a
// line "ui request: {error}" and a 500 answer; closes `fd`. Never throws.
void serve_connection(int fd, const Config& config, const App& app);

// Answers 503 {"error": "busy", "ok": false} at once and closes `fd`: the
// server already has as many connections as it will serve.
void answer_busy(int fd);

// Sends what is still to send and closes. When the peer may still be
// sending (`drain`), reads what arrives for a moment first, so that closing
// with unread bytes does not reset the connection before the peer has read
// the answer.
void close_connection(int fd, bool drain);

}  // namespace velmor::ui
