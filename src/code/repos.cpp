// The allowed-repository list, repos.json.
#include <nlohmann/json.hpp>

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

// An entry must be an object with string "name" and "path". "test" and "notes" may be absent (left
// empty), but if present and not strings the whole entry is rejected.
std::optional<Repo> repo_from_json(const json& j) {
  if (!j.is_object()) return std::nullopt;
  auto name = j.find("name");
  auto path = j.find("path");
  if (name == j.end() || !name->is_string() || path == j.end() || !path->is_string())
    return std::nullopt;
  Repo repo{name->get<std::string>(), path->get<std::string>(), "", ""};
  // Each optional key is paired with the member it fills, so both go through the same check.
  for (auto [key, field] : {std::pair{"test", &repo.test}, std::pair{"notes", &repo.notes}}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return repo;
}

std::string trimmed(const std::string& s) { return std::string(core::trim(s)); }

// A lone "/" is kept, so the root stays "/": "/a/shop//" becomes "/a/shop".
std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The last path component, ignoring trailing slashes ("/a/shop/" is "shop").
std::string last_component(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // For "/" this gives an empty name, which upsert rejects as "repo needs a name".
  return fs::path(path).filename().string();
}

}  // namespace

Repos Repos::open_default() { return Repos(Config::home_dir() / "repos.json"); }

// All or nothing. A missing file, text that does not parse, a non-array, or a single bad entry all
// give an empty list, never a partial one.
std::vector<Repo> Repos::list() const {
  auto text = core::read_file(file_);
  if (!text) return {};
  // With exceptions off a parse failure yields a discarded value, which fails the array check
  // below.
  json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return {};
  std::vector<Repo> repos;
  for (const auto& item : doc) {
    auto repo = repo_from_json(item);
    if (!repo) return {};
    repos.push_back(std::move(*repo));
  }
  return repos;
}

// A blank query picks a repo only when exactly one is listed.
std::optional<Repo> Repos::find(const std::string& query) const {
  auto repos = list();
  std::string q = trimmed(query);
  if (q.empty()) {
    if (repos.size() == 1) return repos.front();
    return std::nullopt;
  }
  // A path names a folder: only the repo at it, or the one it lies in (the
  // innermost when repos nest), is meant. Matching a path by name or by
  // bytes would take ".../app-server" for the repo "app" and put the coder
  // in the wrong folder.
  if (q.starts_with("/") || q.starts_with("~/")) {
    std::string folder = without_trailing_slashes(expand_home(q));
    const Repo* best = nullptr;
    std::size_t best_length = 0;
    for (const auto& r : repos) {
      std::string path = without_trailing_slashes(r.path);
      // The "/" case keeps the root from being tested against "//". For folder "/w/app-server" and
      // repo "/w/app", the prefix "/w/app/" does not match, so that repo is not chosen.
      bool holds = folder == path || folder.starts_with(path == "/" ? path : path + "/");
      // The longest holding path wins. For folder "/w/app/src" with repos "/w" and "/w/app", both
      // hold it and "/w/app" is returned.
      if (holds && (!best || path.size() > best_length)) {
        best = &r;
        best_length = path.size();
      }
    }
    if (best) return *best;
    return std::nullopt;
  }
  // The first pass is an exact, case-insensitive name match. The second takes the first repo, in
  // list order, whose name appears inside the query, so "fix the Shop tests" finds "shop". Empty
  // names are skipped because an empty name is found in every query.
  std::string lower = core::to_lower(q);
  for (const auto& r : repos)
    if (core::to_lower(r.name) == lower) return r;
  for (const auto& r : repos)
    if (!r.name.empty() && lower.find(core::to_lower(r.name)) != std::string::npos) return r;
  return std::nullopt;
}

// The given fields are trimmed, the path's "~/" is expanded, and the name falls back to the
// folder's last component. Under the lock, an entry with exactly the same name is removed and the
// new one appended, so a replaced repo moves to the end.
Result<Repo> Repos::upsert(const Repo& given) const {
  Repo repo;
  repo.path = expand_home(trimmed(given.path));
  repo.name = trimmed(given.name);
  if (repo.name.empty()) repo.name = last_component(repo.path);
  if (repo.name.empty()) return fail(Error::config("repo needs a name"));
  std::error_code ec;
  if (!fs::is_directory(repo.path, ec))
    return fail(Error::config(repo.path + " is not a folder on this Mac"));
  repo.test = trimmed(given.test);
  repo.notes = trimmed(given.notes);

  // The list is read only after the lock is held, so another writer's entries are not overwritten
  // by a stale copy. The hold lasts until the function returns.
  auto hold = VELMOR_TRY(hold_list_file(file_, "repos"));
  auto repos = list();
  std::erase_if(repos, [&](const Repo& r) { return r.name == repo.name; });
  repos.push_back(repo);
  VELMOR_TRY(write_held(repos));
  return repo;
}

Result<void> Repos::write(const std::vector<Repo>& repos) const {
  auto hold = VELMOR_TRY(hold_list_file(file_, "repos"));
  return write_held(repos);
}

// This assumes the caller already holds the list lock, as upsert and write do.
Result<void> Repos::write_held(const std::vector<Repo>& repos) const {
  std::string text;
  core::JsonWriter w(text, core::JsonWriter::Layout::Indented);
  w.begin_array();
  for (const auto& r : repos) {
    w.begin_object();
    w.key("name"), w.text(r.name);
    w.key("path"), w.text(r.path);
    w.key("test"), w.text(r.test);
    w.key("notes"), w.text(r.notes);
    w.end_object();
  }
  w.end_array();
  if (!w.ok()) return fail(Error::config("repos: " + w.error()));
  return write_list_file(file_, text, "repos");
}

// Only a "~/" prefix is expanded. "~" alone, "~user" and any path when HOME is unset come back
// unchanged.
std::string expand_home(const std::string& path) {
  if (!path.starts_with("~/")) return path;
  auto home = core::get_env("HOME");
  if (!home) return path;
  return *home + "/" + path.substr(2);
}

}  // namespace velmor::code
