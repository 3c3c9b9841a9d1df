// The environment handed to children that run code velmor does not trust
// with its secrets: the browser-automation server (which loads pages from
// the web) and plugin servers. They start from an allow-list, never from
// velmor's whole environment, so a credential that happens to be set (or
// was loaded from a .env file) stays in this process.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace velmor::core {

// True when a variable of this name may pass to such a child: the system
// basics (PATH, HOME, USER, LOGNAME, SHELL, TMPDIR, LANG, LC_*, TERM, TZ),
// the display, certificate and proxy settings a browser needs,
// PLAYWRIGHT_*, and npm_config_* / NPM_CONFIG_* unless the name speaks of
// a token, auth, password, key or secret.
bool child_may_inherit(std::string_view name);

// The allow-listed subset of this process's environment with `extra` laid
// over it (a plugin's manifest may set anything, secrets included).
std::map<std::string, std::string> child_environment(
    const std::map<std::string, std::string>& extra = {});

}  // namespace velmor::core
