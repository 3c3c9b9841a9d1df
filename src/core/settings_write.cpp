/*
 * Applies a JSON object of setting names to string values both to the .env file in the config home
 * directory and to this process's environment. The body is parsed behind a nesting-depth check,
 * non-string members are skipped, and every key and value is validated before anything is written.
 * Under a hold on the mutex and a lock file, the existing KEY=value lines are read, each requested
 * key's old lines are removed and its trimmed value appended unless empty, and the whole file is
 * rewritten atomically for the owner only. The environment variables are set or removed only after
 * that write succeeds.
 */
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "core/config.h"
#include "core/json_depth.h"
#include "core/environment.h"
#include "core/files.h"
#include "core/utf8.h"

namespace velmor::core {
namespace {

constexpr std::array<std::string_view, 20> kSettableKeys = {
    "CUA_URL",         "QDRANT_URL",       "MODEL_PROVIDER",        "XAI_API_KEY",
    "XAI_API_URL",     "XAI_MODEL",        "QUV_API_KEY",           "QUV_API_URL",
    "QUV_MODEL",       "LLM_API_URL",      "LLM_API_KEY",           "LLM_MODEL",
    "OPENAI_API_KEY",  "OPENAI_MODEL",     "ANTHROPIC_API_KEY",     "ANTHROPIC_MODEL",
    "CHATGPT_MODEL",   "VELMOR_CODER",     "VELMOR_JOB_BUDGET_USD", "VELMOR_SESSION_MAX_STEPS"};

using Entry = std::pair<std::string, std::string>;

// Blank lines, comment lines and lines without '=' are dropped, so a rewrite loses them. A missing
// file gives no entries, and duplicate keys are all kept in file order.
std::vector<Entry> read_entries(const std::filesystem::path& path) {
  std::vector<Entry> entries;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto l = trim(line);
    if (l.empty() || l.front() == '#') continue;
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    entries.emplace_back(std::string(trim(l.substr(0, eq))), std::string(trim(l.substr(eq + 1))));
  }
  return entries;
}

}  // namespace

Result<void> write_settings(std::string_view request_body) {
  // Input that is too deep is treated like unparsable input and is never handed to the parser.
  auto body = json_too_deep(request_body) ? nlohmann::json(nlohmann::json::value_t::discarded)
                                          : nlohmann::json::parse(request_body, nullptr, false);
  if (body.is_discarded()) return fail(Error::config("body must be JSON"));
  if (!body.is_object()) return fail(Error::config("body must be an object of KEY: value"));

  // nlohmann::json keeps object members in ascending key order.
  std::vector<Entry> members;
  // Members whose value is not a string are skipped without an error.
  for (const auto& [key, value] : body.items())
    if (value.is_string()) members.emplace_back(key, value.get<std::string>());

  auto home = Config::home_dir();
  {
    std::error_code ec;
    std::filesystem::create_directories(home, ec);
    if (ec) return fail(Error::config("create " + home.string() + ": " + ec.message()));
  }
  // Every member is checked before anything changes: a refused request
  // leaves both the file and the running process as they were.
  for (const auto& [key, value] : members) {
    if (std::find(kSettableKeys.begin(), kSettableKeys.end(), key) == kSettableKeys.end())
      return fail(Error::config("setting " + key + " is not allowed"));
    // A line break in a value would add extra KEY=value lines to the file.
    if (value.find('\n') != std::string::npos || value.find('\r') != std::string::npos)
      return fail(Error::config("setting " + key + " has a line break"));
  }

  // The app and a terminal run may both write back settings.
  static std::mutex settings_lock;
  auto held = WriteHold::acquire(settings_lock, home / ".env.lock");
  if (!held) return fail(Error::config(held.error().message()));
  auto path = home / ".env";
  auto entries = read_entries(path);
  for (const auto& [key, value] : members) {
    // Every earlier line for the key is removed, so the key ends up once, at the end of the file;
    // an empty value just deletes it.
    std::erase_if(entries, [&](const Entry& e) { return e.first == key; });
    std::string trimmed(trim(value));
    if (!trimmed.empty()) entries.emplace_back(key, trimmed);
  }

  std::string text;
  for (const auto& [k, v] : entries) text += k + "=" + v + "\n";
  if (auto written = write_file_atomic(path, text, FileAccess::OwnerOnly); !written)
    return fail(Error::config(written.error().message()));
  (void)set_owner_only(path);
  // The running process changes only after the file write has succeeded, so a failed write leaves
  // the environment untouched.
  for (const auto& [key, value] : members) {
    std::string trimmed(trim(value));
    if (!trimmed.empty()) {
      set_env(key, trimmed);
      record_dotenv_origin(key, path, trimmed);
    } else {
      unset_env(key);
    }
  }
  return {};
}

}  // namespace velmor::core
