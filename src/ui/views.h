// The status, settings and memory views of the app, each built fresh for
// every request.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/config.h"
#include "ui/http.h"

namespace velmor::ui {

// Every outside piece the app needs, probed now, and the settings the
// settings screen shows. Never fails: a failed probe is false, null or "".
// Takes up to 2 seconds for the desktop helper and as long as `npx
// --version` needs (bounded).
nlohmann::json status_json(const Config& config);

// Writes the settings in `body` to {home}/.env and the environment, then
// answers whether a model is now usable. 400 with the write's message on a
// bad body or key. Serialised: one settings write at a time.
Response settings_json(std::string_view body);

// A fresh configuration for one request (settings saved by the app apply
// at once), or `fallback` when loading fails. Never runs during a settings
// write.
Config request_config(const Config& fallback);

// Memories and procedures in stored order, the journal newest first, and
// the memory directory. Never fails; unreadable files read as empty.
nlohmann::json memory_json();

// The folder holding the Chrome extension (a regular manifest.json in it):
// the app bundle's Resources/extension, the source checkout's extension,
// then ./extension. None when no candidate qualifies.
std::optional<std::filesystem::path> extension_folder();
// True when one of the browser-engine cache folders holds a directory whose
// name starts with "chromium".
bool browser_engine_installed();

// The running program's own file, as the platform reports it.
std::optional<std::filesystem::path> executable_path();

}  // namespace velmor::ui
