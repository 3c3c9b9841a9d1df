// Whether a stopped process group is really gone (Linux, tests only).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>

namespace velmor::testing {

// True once no process of group `pgid` is alive, waiting up to `wait`. A
// killed process counts as gone while it waits as a zombie to be reaped by
// init, which may take a while in a container.
bool group_gone(pid_t pgid, std::chrono::milliseconds wait = std::chrono::seconds(2));

// A stop check, as a person's Stop reaches a run: it says "stop" from
// `after` on, and notes in `raised` when it first did.
std::function<bool()> stop_after(std::chrono::milliseconds after,
                                 std::optional<std::chrono::steady_clock::time_point>& raised);

}  // namespace velmor::testing
