// The allowed repositories and the coding status.
#include "code/code.h"
#include "core/json_depth.h"
#include "ui/routes.h"

namespace velmor::ui {
namespace {

using nlohmann::json;

// The same four fields parse_repo reads, so a listed repo can be posted back unchanged.
json repo_json(const code::Repo& r) {
  return {{"name", r.name}, {"path", r.path}, {"test", r.test}, {"notes", r.notes}};
}

// A repository as the settings screen posts it: `name` and `path` texts,
// `test` and `notes` optional texts. The error says what is wrong.
Result<code::Repo> parse_repo(std::string_view body) {
  json j;
  // Nesting is measured on the raw text before json::parse builds anything from it.
  if (core::json_too_deep(body)) return velmor::fail(Error::config("nested deeper than 512 levels"));
  try {
    j = json::parse(body);
  } catch (const json::exception& e) {
    return velmor::fail(Error::config(e.what()));
  }
  if (!j.is_object()) return velmor::fail(Error::config("expected an object"));
  code::Repo repo;
  // Each tuple names a key, the Repo member it fills and whether it is required; a null counts as
  // absent, so a null `name` is reported missing while a null `test` leaves the member at its
  // default.
  for (auto [key, field, required] : {std::tuple{"name", &repo.name, true},
                                      std::tuple{"path", &repo.path, true},
                                      std::tuple{"test", &repo.test, false},
                                      std::tuple{"notes", &repo.notes, false}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
      if (required) return velmor::fail(Error::config(std::string("missing field `") + key + "`"));
      continue;
    }
    if (!it->is_string())
      return velmor::fail(Error::config(std::string("field `") + key + "` must be text"));
    *field = it->get<std::string>();
  }
  return repo;
}

}  // namespace

Response repo_routes(std::string_view method, std::string_view path, std::string_view body) {
  if (path == "/api/coders") {
    if (method != "GET") return fail(404, "not found");
    json status = code::status();
    status["ok"] = true;
    return reply(200, status);
  }
  // Opened on every request, and only after the coders route, which needs no repository list.
  auto repos = code::Repos::open_default();
  if (path == "/api/repos") {
    if (method == "GET") {
      json list = json::array();
      for (const auto& r : repos.list()) list.push_back(repo_json(r));
      return ok({{"repos", std::move(list)}});
    }
    if (method == "POST") {
      auto repo = parse_repo(body);
      if (!repo) return fail(400, "repo: " + repo.error().message());
      // The answer echoes the repo as upsert returned it, not as it was posted.
      auto stored = repos.upsert(*repo);
      if (!stored) return fail(400, stored.error().message());
      return ok({{"repo", repo_json(*stored)}});
    }
    return fail(404, "not found");
  }
  // The rest of the path is the name, percent-decoded; "a%2Fb" decodes to "a/b" and is refused
  // like an empty name.
  std::string name = percent_decode(path.substr(std::string_view("/api/repos/").size()));
  if (method != "DELETE" || name.empty() || name.find('/') != std::string::npos)
    return fail(404, "not found");
  auto list = repos.list();
  // Every repo with that name goes, and the whole remaining list is written back; nothing removed
  // is 404, a failed write 500.
  auto removed = std::erase_if(list, [&](const code::Repo& r) { return r.name == name; });
  if (removed == 0) return fail(404, "no such repo");
  if (auto written = repos.write(list); !written) return fail(500, written.error());
  return ok();
}

}  // namespace velmor::ui
