// The coding agents: which exist, which one a run gets, and how each has
// fared so far (coders.json).
#include <nlohmann/json.hpp>

#include <array>
#include <system_error>

#include "code/code.h"
#include "code/stored_file.h"
#include "core/config.h"
#include "core/environment.h"
#include "core/files.h"
#include "core/json_writer.h"
#include "core/utf8.h"

namespace velmor::code {

namespace {

using nlohmann::json;

// One coder as a static row. The id is the program name looked up on PATH and also the key in the
// stats record.
struct CoderRow {
  const char* id;
  const char* label;
  const char* needs;
};

// Order matters. With no usable record, choose_coder falls back to the first installed non-native
// coder in this order, so codex wins over claude when both are installed. native sits last and
// known_coders always marks it installed.
constexpr std::array<CoderRow, 6> kCoders{{
    {"codex", "Codex CLI", "ChatGPT sign-in or OpenAI key (`npm i -g @openai/codex`)"},
    {"claude", "Claude Code", "Anthropic account (`npm i -g @anthropic-ai/claude-code`)"},
    {"gemini", "Gemini CLI", "Google account (`npm i -g @google/gemini-cli`)"},
    {"aider", "Aider", "a model key in its config (`pip install aider-chat`)"},
    {"opencode", "OpenCode", "a model key in its config"},
    {"native", "velmor native", "your configured model; no install"},
}};

// on_path searches these after the PATH entries, and path_with_homebrew puts them ahead of PATH.
// Either way, programs installed here are found even when the inherited PATH lacks them.
constexpr const char* kHomebrewDirs[] = {"/opt/homebrew/bin", "/usr/local/bin"};

// Splits PATH on colons and keeps empty pieces: "a::b" gives "a", "", "b", and "a:" gives "a", "".
// An unset PATH gives no entries, while a set but empty PATH gives one empty entry.
std::vector<std::string> path_entries() {
  std::vector<std::string> entries;
  auto path = core::get_env("PATH");
  if (!path) return entries;
  std::size_t start = 0;
  while (true) {
    auto colon = path->find(':', start);
    // On the last piece colon is npos, and substr clamps the count, so npos - start still takes
    // the rest of the string.
    entries.push_back(path->substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return entries;
}

// Gives nullopt when the key is missing or holds anything but a non-negative integer. A negative
// number or a float fails here, and load then rejects the whole file.
std::optional<std::uint64_t> unsigned_member(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

// True if a regular file with that name exists in any PATH entry or Homebrew folder. The execute
// bit is not checked, and any filesystem error, such as a missing folder, just counts as not
// found.
bool on_path(const std::string& name) {
  auto dirs = path_entries();
  for (const char* d : kHomebrewDirs) dirs.emplace_back(d);
  for (const auto& dir : dirs) {
    std::error_code ec;
    if (fs::is_regular_file(fs::path(dir) / name, ec)) return true;
  }
  return false;
}

// With PATH "/usr/bin:/bin" the result is "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin".
// Entries that are already present are repeated, not removed.
std::string path_with_homebrew() {
  std::string joined = std::string(kHomebrewDirs[0]) + ":" + kHomebrewDirs[1];
  if (!core::get_env("PATH")) return joined;
  for (const auto& entry : path_entries()) joined += ":" + entry;
  return joined;
}

// Probes the filesystem for every row on each call, so the installed flag reflects the moment of
// the call.
std::vector<Coder> known_coders() {
  std::vector<Coder> coders;
  for (const auto& row : kCoders) {
    bool native = std::string_view(row.id) == "native";
    coders.push_back({row.id, row.label, row.needs, native || on_path(row.id)});
  }
  return coders;
}

// A nonblank VELMOR_CODER is returned as given, surrounding spaces included. Unset or blank gives
// "auto".
std::string coder_setting() {
  auto value = core::get_env("VELMOR_CODER");
  if (value && !core::trim(*value).empty()) return *value;
  return "auto";
}

std::expected<Coder, std::string> choose_coder(const std::vector<Coder>& coders,
                                               const std::map<std::string, CoderStats>& record,
                                               const std::string& setting) {
  // Any setting other than "auto" or "ask" names one coder. It must equal an installed id exactly,
  // and there is no fallback to another coder. "ask" behaves like "auto" here.
  if (setting != "auto" && setting != "ask") {
    for (const auto& c : coders)
      if (c.id == setting && c.installed) return c;
    return std::unexpected(setting +
                           " is set as the coder in Settings but is not installed on this Mac.");
  }
  std::vector<Coder> candidates;
  for (const auto& c : coders)
    if (c.installed) candidates.push_back(c);
  if (candidates.empty()) return std::unexpected(std::string("No coder is available."));

  // Picks by success rate among installed coders with at least three recorded runs. A later
  // candidate replaces the current best only if its rate beats it by more than 0.05. Example:
  // codex at 7/10 (0.70) then claude at 18/25 (0.72) keeps codex, but claude at 4/5 (0.80) takes
  // over.
  const Coder* best = nullptr;
  double best_rate = 0;
  for (const auto& c : candidates) {
    auto it = record.find(c.id);
    if (it == record.end() || it->second.runs < 3) continue;
    double rate = static_cast<double>(it->second.ok) / static_cast<double>(it->second.runs);
    if (!best || rate > best_rate + 0.05) {
      // best points into candidates, which is not modified before the return, so the pointer stays
      // valid.
      best = &c;
      best_rate = rate;
    }
  }
  if (best) return *best;
  // When no candidate has three runs, the first installed non-native coder in table order wins.
  // native is used only when it is the sole candidate.
  for (const auto& c : candidates)
    if (c.id != "native") return c;
  return candidates.front();
}

// Reads the environment, the filesystem and the stats file afresh on each call.
std::expected<Coder, std::string> pick_coder() {
  return choose_coder(known_coders(), CoderRecord::load(CoderRecord::default_file()),
                      coder_setting());
}

fs::path CoderRecord::default_file() { return Config::home_dir() / "coders.json"; }

// Returns an empty map when the file is missing or unreadable, is not a JSON object, or has any
// entry that is not an object with unsigned runs, ok and seconds. One bad entry discards every
// other entry too.
std::map<std::string, CoderStats> CoderRecord::load(const fs::path& file) {
  auto text = core::read_file(file);
  if (!text) return {};
  // With exceptions off, a parse error yields a discarded value instead of throwing, and the
  // is_object check below rejects it.
  json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return {};
  std::map<std::string, CoderStats> stats;
  for (const auto& [id, entry] : doc.items()) {
    if (!entry.is_object()) return {};
    auto runs = unsigned_member(entry, "runs");
    auto ok = unsigned_member(entry, "ok");
    auto seconds = unsigned_member(entry, "seconds");
    if (!runs || !ok || !seconds) return {};
    stats[id] = {*runs, *ok, *seconds};
  }
  return stats;
}

// Loads, updates and rewrites the whole file while the value from hold_list_file is alive. A file
// that loads as empty is rewritten with only this run's entry.
Result<void> CoderRecord::record(const fs::path& file, const std::string& id, bool ok,
                                 std::uint64_t seconds) {
  auto hold = VELMOR_TRY(hold_list_file(file, "coders"));
  auto stats = load(file);
  // operator[] creates the entry for an id seen for the first time.
  auto& entry = stats[id];
  entry.runs += 1;
  if (ok) entry.ok += 1;
  entry.seconds += seconds;
  std::string text;
  core::JsonWriter w(text, core::JsonWriter::Layout::Indented);
  w.begin_object();
  // std::map iterates in key order, so the file is written with ids sorted.
  for (const auto& [key, s] : stats) {
    w.key(key);
    w.begin_object();
    w.key("runs"), w.number(s.runs);
    w.key("ok"), w.number(s.ok);
    w.key("seconds"), w.number(s.seconds);
    w.end_object();
  }
  w.end_object();
  if (!w.ok()) return fail(Error::config("coders: " + w.error()));
  return write_list_file(file, text, "coders");
}

// Builds the settings view from these pieces: every known coder and whether it is present, the
// coder a run would get now (null when choose_coder fails), the raw stats, the configured repos
// and the current setting.
json status() {
  json coders = json::array();
  auto detected = known_coders();
  for (const auto& c : detected)
    coders.push_back({{"id", c.id}, {"title", c.label}, {"present", c.installed}, {"needs", c.needs}});
  auto stats = CoderRecord::load(CoderRecord::default_file());
  auto picked = choose_coder(detected, stats, coder_setting());
  json record = json::object();
  for (const auto& [id, s] : stats) record[id] = {{"runs", s.runs}, {"ok", s.ok}, {"seconds", s.seconds}};
  json repos = json::array();
  for (const auto& r : Repos::open_default().list())
    repos.push_back({{"name", r.name}, {"path", r.path}, {"test", r.test}, {"notes", r.notes}});
  return {{"coders", coders},
          {"picked", picked ? json(picked->id) : json(nullptr)},
          {"record", record},
          {"repos", repos},
          {"setting", coder_setting()}};
}

}  // namespace velmor::code
