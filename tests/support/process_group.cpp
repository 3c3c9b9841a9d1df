/*
 * Polls /proc to tell whether a process group still has a live member, and builds a stop check
 * that turns true after a delay. group_gone retries alive_in every 20 ms until no member is found
 * or the wait runs out.
 */
#include "support/process_group.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace velmor::testing {

namespace {

// True when some process in /proc belongs to `pgid` and is not a zombie.
bool alive_in(pid_t pgid) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    // A process that ended between the listing and this read has no stat line and is skipped.
    if (!std::getline(in, stat)) continue;
    // "pid (comm) state ppid pgrp …": comm may hold spaces and parentheses.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

}  // namespace

bool group_gone(pid_t pgid, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (alive_in(pgid)) {
    // Liveness is checked before the deadline, so a zero wait still returns true for a group
    // already gone.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::function<bool()> stop_after(std::chrono::milliseconds after,
                                 std::optional<std::chrono::steady_clock::time_point>& raised) {
  auto start = std::chrono::steady_clock::now();
  return [start, after, &raised] {
    // `raised` is held by reference, so it must outlive the returned check; it is set once, and at
    // exactly `after` the check is still false.
    if (!raised && std::chrono::steady_clock::now() - start > after) raised = std::chrono::steady_clock::now();
    return raised.has_value();
  };
}

}  // namespace velmor::testing
