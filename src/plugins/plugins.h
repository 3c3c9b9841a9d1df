// Plugins: Model Context Protocol servers the person registers by command
// line. Their registrations live in {home}/plugins.json; a server starts on
// first use, keeps running, and offers its tools to jobs as
// "{plugin}.{tool}". Tools that act irreversibly wait for the person.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "tools/mcp_stdio.h"

namespace velmor::plugins {

// One registered plugin, fields in the order plugins.json keeps them.
struct Manifest {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool enabled = true;
  std::vector<std::string> irreversible;  // tool-name patterns that always ask
  std::string description;
  std::optional<std::string> cwd;

  bool operator==(const Manifest&) const = default;
};

// The manifests of a plugins.json text: one JSON array, white space after
// it only; missing keys take their defaults, unknown keys are ignored. A
// repeated key, a missing name or command, or a value of the wrong type
// makes the whole text invalid; the error names its line and column.
Result<std::vector<Manifest>> parse_manifests(std::string_view text);
// One manifest as the app posts it (same rules as one element above).
Result<Manifest> parse_manifest(std::string_view text);
// The file's text: pretty-printed, two-space indent, keys in field order,
// an absent cwd as null. Fails with "plugins encode: {error}" (kind Config)
// on text that is not UTF-8.
Result<std::string> manifests_text(const std::vector<Manifest>& manifests);

// One plugin tool as jobs are offered it.
struct ToolInfo {
  std::string full_name;  // "{plugin}.{tool}"
  std::string plugin;
  std::string tool;
  std::string description;  // first non-blank line, trimmed, cut to 110 characters
  bool irreversible = false;
};

// One running plugin server: its client and the tools it listed at start.
// Shared between the registry and whoever is using it; the last holder to
// let go stops the server's process group. `lock` serialises its use.
struct Live {
  std::mutex lock;
  std::unique_ptr<tools::McpStdio> client;
  std::vector<tools::McpTool> tools;
};

// The first line of `description` that is not blank, trimmed and cut to
// 110 characters (with "…" after a cut); empty when there is none.
std::string first_line(std::string_view description);
// True when a pattern matches `tool` or one of its words says it acts
// irreversibly (pay, send, delete, create, ...). Patterns only add.
bool is_irreversible(const std::vector<std::string>& patterns, std::string_view tool);

// The plugin registry. Thread-safe: the running map and the error map each
// have a lock (running before errors when both are held); each Live has its
// own, held for a whole tool call. Editing errors are kind Config, running
// errors kind Computer. Manifests are read from the file on every use.
class Plugins {
 public:
  explicit Plugins(std::filesystem::path file,
                   std::chrono::seconds reply_timeout = tools::McpStdio::kReplyTimeout);
  // The process-wide registry on {home}/plugins.json, made on first use.
  static Plugins& global();

  const std::filesystem::path& file() const { return file_; }

  // Empty when the file does not exist.
  Result<std::vector<Manifest>> read_manifests() const;
  Result<void> write(const std::vector<Manifest>& manifests) const;
  // Stores the manifest under its trimmed name (an empty env or pattern
  // list keeps the stored one) and stops its server so the next use starts
  // it with the new settings.
  Result<void> upsert(Manifest manifest);
  // False when no plugin had that name (the file is left alone).
  Result<bool> remove(const std::string& name);

  // Starts the plugin's server unless it runs; a failure to start is
  // remembered for status().
  Result<void> ensure(const std::string& name);
  Result<std::shared_ptr<Live>> running(const std::string& name);
  // Starts the plugin if needed; the number of tools it offers.
  Result<std::size_t> connect(const std::string& name);
  // Forgets the running server (stopped once no caller holds it) and the
  // last start failure.
  void stop(const std::string& name);

  // {path, plugins: [...]} for the app; never shows an env value, never
  // waits for a plugin that is busy with a call.
  nlohmann::json status();
  // {name, description, input_schema} of "{plugin}.{tool}".
  Result<nlohmann::json> describe(const std::string& full_name);
  // The tool's text. A server that closed or stopped answering is stopped,
  // so the next call starts a fresh one.
  Result<std::string> call(const std::string& full_name, const nlohmann::json& arguments);
  // True when a call must wait for the person; unusable names and unknown
  // plugins are gated.
  bool is_gated(const std::string& full_name);
  // Every tool of every enabled plugin, starting them as needed; a plugin
  // that cannot start is skipped (its error shows in status()).
  std::vector<ToolInfo> job_tools();

 private:
  std::filesystem::path file_;
  std::chrono::seconds reply_timeout_;
  std::mutex running_lock_;  // taken before errors_lock_
  std::map<std::string, std::shared_ptr<Live>> running_;
  std::mutex errors_lock_;
  std::map<std::string, std::string> errors_;
};

}  // namespace velmor::plugins
