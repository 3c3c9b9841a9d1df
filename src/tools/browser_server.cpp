/*
 * Finds the browser-automation server's cli.js and builds the command that starts it. It looks
 * first in the home's browser-server folder, then picks the highest version among packages npx has
 * cached, and otherwise falls back to npx fetching the latest package. installed_server keeps its
 * answer in a mutex-guarded global tied to the home and cache directories it searched.
 * browser_server_choice and server_engine_version read package.json files to report versions, and
 * version_less compares versions numerically.
 */
#include "tools/browser_server.h"

#include <charconv>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/environment.h"
#include "core/files.h"
#include "core/utf8.h"
#include "tools/browser.h"

namespace velmor::tools {
namespace {

namespace fs = std::filesystem;

constexpr const char* kServerPackage = "@playwright/mcp";

fs::path cli_in(const fs::path& prefix) {
  return prefix / "node_modules" / "@playwright" / "mcp" / "cli.js";
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Returns nullopt when the file cannot be read, is not a JSON object, or has no string "version".
// Parsing with exceptions off turns bad JSON into a discarded value, which fails the object check.
std::optional<std::string> package_version(const fs::path& package_json) {
  auto text = core::read_file(package_json);
  if (!text) return std::nullopt;
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  auto it = parsed.find("version");
  if (it == parsed.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The lowercase name is tried first, and blank values are ignored. Without HOME the fallback is
// the relative path "./.npm".
fs::path npm_cache_dir() {
  for (const char* name : {"npm_config_cache", "NPM_CONFIG_CACHE"})
    if (auto dir = core::get_env(name); dir && !core::trim(*dir).empty()) return *dir;
  return fs::path(core::get_env("HOME").value_or(".")) / ".npm";
}

// npx keeps each package it ran in "_npx/{hash}/node_modules"; the newest
// server version among them wins.
std::optional<fs::path> newest_in_npx_cache(const fs::path& cache) {
  std::error_code ec;
  fs::directory_iterator it(cache / "_npx", ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  std::string best_version;
  // Advancing with an error code means a failure partway through the listing ends the scan without
  // throwing, and the best match found so far is kept.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path cli = cli_in(it->path());
    if (!is_file(cli)) continue;
    auto version = package_version(cli.parent_path() / "package.json");
    if (!version) continue;
    // If two copies have the same version, the first one listed stays, so the order of directory
    // iteration decides. For example, "0.0.9" loses to "0.0.86".
    if (!best || version_less(best_version, *version)) {
      best = cli;
      best_version = *version;
    }
  }
  return best;
}

// Stores the directories a search used, so a cached answer only counts while both directories are
// still the same.
struct Resolved {
  fs::path home_dir;
  fs::path cache_dir;
  std::optional<fs::path> cli;
};

std::mutex g_resolved_lock;
std::optional<Resolved> g_resolved;

}  // namespace

fs::path browser_server_dir() { return Config::home_dir() / "browser-server"; }

std::optional<fs::path> installed_server() {
  const fs::path home = browser_server_dir();
  const fs::path cache = npm_cache_dir();
  // The lock is held through the filesystem search, so concurrent callers wait and then reuse the
  // result.
  std::lock_guard lock(g_resolved_lock);
  // A copy found earlier is reused while it is still there; a search that
  // found nothing is repeated, as an installation may have run since.
  if (g_resolved && g_resolved->home_dir == home && g_resolved->cache_dir == cache &&
      g_resolved->cli && is_file(*g_resolved->cli))
    return g_resolved->cli;
  std::optional<fs::path> cli;
  if (is_file(cli_in(home)))
    cli = cli_in(home);
  else
    cli = newest_in_npx_cache(cache);
  // An empty result is stored too, but the reuse check requires a cli, so the next call searches
  // again.
  g_resolved = Resolved{home, cache, cli};
  return cli;
}

ServerCommand server_command() {
  if (auto cli = installed_server()) return {"node", {cli->string()}};
  return {"npx", {"--yes", "--quiet", std::string(kServerPackage) + "@latest"}};
}

BrowserServerChoice browser_server_choice() {
  ServerCommand command = server_command();
  BrowserServerChoice choice{.program = command.program};
  if (command.program == "node") {
    // For node, args.front() is the cli.js path, and its folder holds the package's package.json.
    fs::path package = fs::path(command.args.front()).parent_path();
    choice.version = package_version(package / "package.json");
    choice.installed_at = std::move(package);
  }
  return choice;
}

std::optional<std::string> server_engine_version(const fs::path& cli_js) {
  // The server's own dependency sits beside it, or (npm's nested layout)
  // inside it.
  const fs::path server = cli_js.parent_path();
  // Starting from .../node_modules/@playwright/mcp, the first candidate is the enclosing
  // node_modules, and the second is the package's own nested node_modules.
  for (const fs::path& dir : {server.parent_path().parent_path(), server / "node_modules"}) {
    auto version = package_version(dir / "playwright-core" / "package.json");
    // A version that does not begin with a digit is rejected, and the next location is tried.
    if (version && !version->empty() && (*version)[0] >= '0' && (*version)[0] <= '9')
      return version;
  }
  return std::nullopt;
}

bool version_less(std::string_view a, std::string_view b) {
  auto numbers = [](std::string_view v) {
    // The suffix from the first "-" is cut off, and each dot-separated part is read as a number. A
    // part with no leading digits counts as 0. The vectors are then compared element by element:
    // {0,0,9} < {0,0,86}, and "1.2" < "1.2.0" because a shorter prefix comes first.
    v = v.substr(0, v.find('-'));
    std::vector<unsigned long> out;
    while (!v.empty()) {
      auto dot = v.find('.');
      std::string_view part = v.substr(0, dot);
      unsigned long n = 0;
      std::from_chars(part.data(), part.data() + part.size(), n);
      out.push_back(n);
      v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
    }
    return out;
  };
  return numbers(a) < numbers(b);
}

}  // namespace velmor::tools
