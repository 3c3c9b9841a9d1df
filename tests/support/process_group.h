// Whether a stopped process group is really gone (Linux, tests only).
#pragma once

#include <sys/types.h>

#include <chrono>

namespace velmor::testing {

// True once no process of group `pgid` is alive, waiting up to `wait`. A
// killed process counts as gone while it waits as a zombie to be reaped by
// init, which may take a while in a container.
bool group_gone(pid_t pgid, std::chrono::milliseconds wait = std::chrono::seconds(2));

}  // namespace velmor::testing
