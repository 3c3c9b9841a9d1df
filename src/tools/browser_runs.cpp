// The built-in browser's run folders: page snapshots, screenshots and the
// console log of pages the person visited. They live under the home,
// owner-only, never beside the program's source, and a process that died
// without cleaning up has its folders removed by the next start.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "core/config.h"
#include "tools/browser.h"
#include "tools/browser_playwright.h"

namespace velmor::tools {
namespace {

namespace fs = std::filesystem;

// The pid a run folder "{pid}-{nanos}" was made by; nullopt for any other name.
std::optional<pid_t> owner_pid(const std::string& name) {
  auto dash = name.find('-');
  if (dash == std::string::npos || dash == 0) return std::nullopt;
  long long pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool is_dead(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

Result<void> make_owner_only_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::computer(fmt::format("playwright output dir {}: {}", dir.string(), ec.message())));
  ::chmod(dir.c_str(), 0700);
  return {};
}

}  // namespace

std::filesystem::path default_browser_run_base() { return Config::home_dir() / "browser"; }

void remove_dead_runs(const fs::path& run_base) {
  std::error_code ec;
  fs::directory_iterator it(run_base / "playwright-mcp", ec);
  if (ec) return;
  for (const auto& entry : it) {
    auto pid = owner_pid(entry.path().filename().string());
    if (!pid || *pid == ::getpid() || !is_dead(*pid)) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

Result<fs::path> make_run_dir(const fs::path& run_base) {
  remove_dead_runs(run_base);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  VELMOR_TRY(make_owner_only_dir(run_base));
  VELMOR_TRY(make_owner_only_dir(run_base / "playwright-mcp"));
  fs::path dir = run_base / "playwright-mcp" / fmt::format("{}-{}", ::getpid(), nanos);
  VELMOR_TRY(make_owner_only_dir(dir));
  return dir;
}

}  // namespace velmor::tools
