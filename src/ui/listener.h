// The listening socket on 127.0.0.1 and accepting from it. Every socket is
// close-on-exec, so child processes (the browser server, coding agents)
// never hold a connection open.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace velmor::ui {

struct Listener {
  int fd = -1;
  std::uint16_t port = 0;  // the bound port (the system's choice for 0)
};

// Binds 127.0.0.1:{port} and listens. "velmor ui could not bind
// 127.0.0.1:{port}: {error}" (Computer).
Result<Listener> listen_loopback(std::uint16_t port);

// The next connection, close-on-exec; -1 with errno set on failure.
int accept_connection(int listen_fd);

}  // namespace velmor::ui
