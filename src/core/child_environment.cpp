/*
 * Builds the environment for children that must not see this process's secrets. A variable passes
 * only by exact name, by an LC_ or PLAYWRIGHT_ prefix, or as an npm config variable whose name
 * holds none of the secret words; child_environment then lays the caller's extras over that
 * subset.
 */
#include "core/child_environment.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "core/environment.h"

namespace velmor::core {
namespace {

constexpr std::string_view kExact[] = {
    "PATH", "HOME", "USER", "LOGNAME", "SHELL", "TMPDIR", "LANG", "TERM", "TZ",
    // A headed browser needs its display; a sandboxed one its runtime dir.
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME",
    "XDG_CONFIG_HOME", "XDG_DATA_HOME",
    // Behind a corporate proxy nothing loads without these.
    "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "no_proxy",
    "all_proxy", "NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "SSL_CERT_DIR", "NO_UPDATE_NOTIFIER",
    "COLORTERM"};

// Comparing a prefix-length slice avoids reading past the end when the name is shorter than the
// prefix.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// npm keeps registry credentials in its config variables
// (npm_config_//registry.example/:_authToken and the like).
bool speaks_of_a_secret(std::string_view name) {
  std::string n = lower(name);
  for (std::string_view word : {"token", "auth", "password", "passwd", "secret", "key", "cert"})
    if (n.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

// Exact names are compared case-sensitively, which is why the proxy variables are listed in both
// cases.
bool child_may_inherit(std::string_view name) {
  if (std::find(std::begin(kExact), std::end(kExact), name) != std::end(kExact)) return true;
  if (starts_with(name, "LC_") || starts_with(name, "PLAYWRIGHT_")) return true;
  if (starts_with(name, "npm_config_") || starts_with(name, "NPM_CONFIG_"))
    return !speaks_of_a_secret(name);
  return false;
}

std::map<std::string, std::string> child_environment(
    const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : environment_snapshot())
    if (child_may_inherit(name)) out.emplace(name, value);
  // Extras overwrite inherited values of the same name rather than being skipped.
  for (const auto& [name, value] : extra) out[name] = value;
  return out;
}

}  // namespace velmor::core
