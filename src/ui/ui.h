// The local app server: HTTP on 127.0.0.1 behind the access token and the
// request guard, the JSON API over the session hub, and the web app.
#pragma once

#include <cstdint>

#include "core/config.h"
#include "core/error.h"

namespace velmor::ui {

struct ServeOptions {
  std::uint16_t port = 8787;  // 0 asks the system for a free port
  bool open = false;          // open the app's address in the browser
  bool demo = false;          // the scripted demo runner instead of the agent
};

// Runs the app server until the process ends (interrupt, or the parent app
// going away with VELMOR_EXIT_WITH_PARENT=1). Returns only when start-up
// fails: "session dir {dir}: {error}" (Config) or "velmor ui could not bind
// 127.0.0.1:{port}: {error}" (Computer).
Error serve_with(const Config& config, const ServeOptions& options);

}  // namespace velmor::ui
