// The actions of `velmor ping` and `velmor app`, which look across several
// modules at once and so live with the command line rather than in any one
// of them.
#pragma once

#include <filesystem>

#include "core/config.h"
#include "core/error.h"

namespace velmor::commands {

// Checks the model, the browser helper, the desktop helper, the graph
// ledger and the mind's files, printing one line for each. A service that
// is down is reported in its line; ping itself never fails.
Result<void> ping(const Config& config);

// The checkout the desktop shell is built from: VELMOR_SOURCE_ROOT when set
// and not blank (an installed binary), else the source tree it was built
// from.
std::filesystem::path desktop_source_root();

// Builds desktop/Velmor.app with desktop/build_app.sh when its executable
// is missing, then opens it. Fails with "building the desktop app", "desktop
// app build failed", "opening Velmor.app" or "open failed for {bundle}".
Result<void> open_desktop_app();

}  // namespace velmor::commands
