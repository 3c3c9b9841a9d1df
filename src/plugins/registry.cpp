// The plugin registry: plugins.json edits, the running servers and their
// start failures, and the tool calls made through them.
#include <fmt/format.h>

#include <system_error>

#include "core/config.h"
#include "core/files.h"
#include "core/utf8.h"
#include "mind/mind.h"
#include "plugins/plugins.h"
#include "plugins/server_start.h"

namespace velmor::plugins {
namespace {

using nlohmann::json;

std::mutex FILE_LOCK;  // read-modify-writes of plugins.json in this process

struct ToolName {
  std::string plugin;
  std::string tool;
};

// "{plugin}.{tool}", split at the first dot; none when either side is empty.
std::optional<ToolName> split_name(const std::string& full_name) {
  auto dot = full_name.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == full_name.size()) return std::nullopt;
  return ToolName{full_name.substr(0, dot), full_name.substr(dot + 1)};
}

Error bad_name(const std::string& full_name) {
  return Error::computer("plugin tool names look like plugin.tool, not `" + full_name + "`");
}

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

const Manifest* find_manifest(const std::vector<Manifest>& list, const std::string& name) {
  for (const auto& m : list)
    if (m.name == name) return &m;
  return nullptr;
}

}  // namespace

Plugins::Plugins(std::filesystem::path file, std::chrono::seconds reply_timeout)
    : file_(std::move(file)), reply_timeout_(reply_timeout) {}

Plugins& Plugins::global() {
  // Never destroyed: a job or connection thread may still be calling a
  // plugin while the program exits; the servers end with their standard
  // input then.
  static Plugins* registry = new Plugins(Config::home_dir() / "plugins.json");
  return *registry;
}

Result<std::vector<Manifest>> Plugins::read_manifests() const {
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec) && !ec) return std::vector<Manifest>{};
  auto text = core::read_file(file_);
  if (!text) {
    std::string why = text.error().message();
    std::string prefix = "read " + file_.string() + ": ";
    if (why.starts_with(prefix)) why.erase(0, prefix.size());
    return fail(Error::config(file_.string() + ": " + why));
  }
  auto parsed = parse_manifests(*text);
  if (!parsed)
    return fail(Error::config(fmt::format(
        "{} is not valid: {}. Fix or move the file; nothing is overwritten.", file_.string(),
        parsed.error().message())));
  return parsed;
}

Result<void> Plugins::write(const std::vector<Manifest>& manifests) const {
  auto dir = file_.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(Error::config("plugins dir " + dir.string() + ": " + ec.message()));
  }
  std::string text = VELMOR_TRY(manifests_text(manifests));
  mind::keep_unreadable_aside(file_);
  // Through a temporary sibling: a crash mid-write never leaves a torn
  // file, which would read as invalid and lock the person out of editing.
  auto written = core::write_file_atomic(file_, text);
  if (!written) {
    std::string why = written.error().message();
    std::string prefix = "write " + file_.string() + ": ";
    if (why.starts_with(prefix)) why.erase(0, prefix.size());
    return fail(Error::config("plugins write " + file_.string() + ": " + why));
  }
  return {};
}

Result<void> Plugins::upsert(Manifest manifest) {
  manifest.name = std::string(core::trim(manifest.name));
  if (!valid_name(manifest.name))
    return fail(Error::config("plugin name: letters, digits, - and _ only"));
  if (core::trim(manifest.command).empty()) return fail(Error::config("plugin needs a command"));
  {
    auto lock_path = file_;
    lock_path += ".lock";
    auto hold = core::WriteHold::acquire(FILE_LOCK, lock_path);
    if (!hold) return fail(Error::config("plugins " + hold.error().message()));
    auto list = VELMOR_TRY(read_manifests());
    // The app shows variable names, never values: saving from it without
    // re-entering them must keep them.
    if (const auto* old = find_manifest(list, manifest.name)) {
      if (manifest.env.empty()) manifest.env = old->env;
      if (manifest.irreversible.empty()) manifest.irreversible = old->irreversible;
    }
    std::erase_if(list, [&](const Manifest& m) { return m.name == manifest.name; });
    list.push_back(manifest);
    VELMOR_TRY(write(list));
  }
  stop(manifest.name);
  return {};
}

Result<bool> Plugins::remove(const std::string& name) {
  {
    auto lock_path = file_;
    lock_path += ".lock";
    auto hold = core::WriteHold::acquire(FILE_LOCK, lock_path);
    if (!hold) return fail(Error::config("plugins " + hold.error().message()));
    auto list = VELMOR_TRY(read_manifests());
    if (std::erase_if(list, [&](const Manifest& m) { return m.name == name; }) == 0) return false;
    VELMOR_TRY(write(list));
  }
  stop(name);
  return true;
}

Result<void> Plugins::ensure(const std::string& name) {
  {
    std::lock_guard lock(running_lock_);
    if (running_.contains(name)) return {};
  }
  auto list = read_manifests().value_or(std::vector<Manifest>{});
  const Manifest* manifest = find_manifest(list, name);
  if (!manifest) return fail(Error::computer("no plugin called " + name));
  if (!manifest->enabled) return fail(Error::computer("plugin " + name + " is turned off"));

  auto started = start_server(*manifest, reply_timeout_);
  if (!started) {
    std::lock_guard lock(errors_lock_);
    errors_[name] = started.error().to_string();
    return fail(started.error());
  }
  std::shared_ptr<Live> replaced;
  {
    // A server another thread started meanwhile is replaced; it stops once
    // its last holder lets go, outside the lock.
    std::lock_guard lock(running_lock_);
    replaced = std::exchange(running_[name], std::move(*started));
  }
  std::lock_guard lock(errors_lock_);
  errors_.erase(name);
  return {};
}

Result<std::shared_ptr<Live>> Plugins::running(const std::string& name) {
  std::lock_guard lock(running_lock_);
  auto it = running_.find(name);
  if (it == running_.end()) return fail(Error::computer("plugin " + name + " is not running"));
  return it->second;
}

Result<std::size_t> Plugins::connect(const std::string& name) {
  VELMOR_TRY(ensure(name));
  auto live = VELMOR_TRY(running(name));
  std::lock_guard lock(live->lock);
  return live->tools.size();
}

void Plugins::stop(const std::string& name) {
  std::shared_ptr<Live> released;
  std::lock_guard lock(running_lock_);
  if (auto it = running_.find(name); it != running_.end()) {
    released = std::move(it->second);
    running_.erase(it);
  }
  std::lock_guard errors(errors_lock_);
  errors_.erase(name);
  // `released` goes after both locks are let go (declared first): stopping
  // a server waits for its process group, which must not hold up others.
}

json Plugins::status() {
  std::lock_guard lock(running_lock_);
  std::lock_guard errors(errors_lock_);
  auto list = read_manifests().value_or(std::vector<Manifest>{});
  json plugins = json::array();
  for (const auto& m : list) {
    json env_names = json::array();
    for (const auto& [k, v] : m.env) env_names.push_back(k);
    json tools = json::array();
    auto live = running_.find(m.name);
    if (live != running_.end()) {
      // A plugin busy with a call is not waited for: it shows no tools.
      std::unique_lock tool_lock(live->second->lock, std::try_to_lock);
      if (tool_lock.owns_lock())
        for (const auto& t : live->second->tools)
          tools.push_back({{"name", t.name},
                           {"description", first_line(t.description)},
                           {"irreversible", is_irreversible(m.irreversible, t.name)}});
    }
    auto error = errors_.find(m.name);
    plugins.push_back({{"name", m.name},
                       {"command", m.command},
                       {"args", m.args},
                       {"env", std::move(env_names)},
                       {"enabled", m.enabled},
                       {"irreversible", m.irreversible},
                       {"description", m.description},
                       {"cwd", m.cwd ? json(*m.cwd) : json(nullptr)},
                       {"running", live != running_.end()},
                       {"tools", std::move(tools)},
                       {"error", error == errors_.end() ? json(nullptr) : json(error->second)}});
  }
  return {{"path", file_.string()}, {"plugins", std::move(plugins)}};
}

Result<json> Plugins::describe(const std::string& full_name) {
  auto name = split_name(full_name);
  if (!name) return fail(bad_name(full_name));
  VELMOR_TRY(ensure(name->plugin));
  auto live = VELMOR_TRY(running(name->plugin));
  std::lock_guard lock(live->lock);
  for (const auto& t : live->tools)
    if (t.name == name->tool)
      return json{{"name", full_name}, {"description", t.description}, {"input_schema", t.input_schema}};
  return fail(Error::computer(name->plugin + " has no tool called " + name->tool));
}

Result<std::string> Plugins::call(const std::string& full_name, const json& arguments) {
  auto name = split_name(full_name);
  if (!name) return fail(bad_name(full_name));
  VELMOR_TRY(ensure(name->plugin));
  auto live = VELMOR_TRY(running(name->plugin));
  Result<std::string> result;
  {
    std::lock_guard lock(live->lock);
    result = live->client->call_tool(name->tool, arguments);
  }
  if (!result) {
    // A server that ended while idle is found out by the next write, not by
    // a closing message: without stopping it on that too, every later call
    // would fail the same way until the plugin was saved again.
    std::string shown = result.error().to_string();
    if (shown.find("no reply") != std::string::npos || shown.find("closed") != std::string::npos ||
        shown.find("mcp write: ") != std::string::npos)
      stop(name->plugin);
  }
  return result;
}

bool Plugins::is_gated(const std::string& full_name) {
  auto name = split_name(full_name);
  if (!name) return true;
  auto list = read_manifests();
  if (!list) return true;
  const Manifest* manifest = find_manifest(*list, name->plugin);
  if (!manifest) return true;
  return is_irreversible(manifest->irreversible, name->tool);
}

std::vector<ToolInfo> Plugins::job_tools() {
  auto list = read_manifests().value_or(std::vector<Manifest>{});
  std::vector<ToolInfo> out;
  for (const auto& m : list) {
    if (!m.enabled || !ensure(m.name)) continue;
    std::shared_ptr<Live> live;
    {
      std::lock_guard lock(running_lock_);
      auto it = running_.find(m.name);
      if (it == running_.end()) continue;
      live = it->second;
    }
    std::lock_guard lock(live->lock);
    for (const auto& t : live->tools)
      out.push_back({m.name + "." + t.name, m.name, t.name, first_line(t.description),
                     is_irreversible(m.irreversible, t.name)});
  }
  return out;
}

}  // namespace velmor::plugins
