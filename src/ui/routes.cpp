// The route table. Families of routes live in their own files; the small
// ones (status, health, statistics, memory, settings, browser setup) are
// answered here.
#include "ui/routes.h"

#include "mind/mind.h"
#include "tools/browser.h"
#include "ui/query.h"
#include "ui/views.h"

namespace velmor::ui {
namespace {

using nlohmann::json;

// 1 to 40 ASCII letters, digits or underscores: "note_7" passes, while "a-b" and an empty id are
// 400 before the memory store is opened.
bool is_memory_id(std::string_view id) {
  if (id.empty() || id.size() > 40) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

Response forget_memory(std::string_view id) {
  if (!is_memory_id(id)) return fail(400, "bad memory id");
  auto mind = mind::Mind::open_default();
  // Tries the memory store first and the journal only when the store had no such id; 404 only if
  // neither removed it, and any error is 500.
  auto forgot = mind.forget(id);
  if (!forgot) return fail(500, forgot.error());
  if (*forgot) return ok();
  auto journal = mind.journal_forget(id);
  if (!journal) return fail(500, journal.error());
  if (*journal) return ok();
  return fail(404, "no such memory");
}

Response forget_everything() {
  // Forgetting everything fails only on the store's error, as 500.
  if (auto done = mind::Mind::open_default().forget_all(); !done) return fail(500, done.error());
  return ok();
}

Response stats(const App& app) {
  json answer = app.hub.stats();
  // Hub statistics with the memory's repeat savings added under "repeat".
  answer["repeat"] = mind::Mind::open_default().repeat_savings();
  answer["ok"] = true;
  return reply(200, answer);
}

}  // namespace

// Unlike the query decoder, "+" stays as it is and the result is not repaired into valid UTF-8;
// "a%2Fb" becomes "a/b".
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Response dispatch(const Incoming& request, const Config& config, const App& app) {
  const std::string_view method = request.method;
  // Matching uses the path without its query; sessions, plugins and sign-in still get request.path
  // whole so they can read query values, while repo_routes gets the stripped one.
  const std::string_view path = path_only(request.path);

  // Route families come first and answer every method under their prefix, including their own
  // 404s.
  if (path == "/api/sessions" || path.starts_with("/api/sessions/"))
    return sessions_api(method, request.path, request.body, app);
  if (path == "/api/repos" || path.starts_with("/api/repos/") || path == "/api/coders")
    return repo_routes(method, path, request.body);
  if (path == "/api/plugins" || path.starts_with("/api/plugins/"))
    return plugin_routes(method, request.path, request.body);
  if (path.starts_with("/api/auth/") || path == "/auth/callback")
    return signin_routes(method, request.path, config, app);

  if (method == "GET" && path == "/api/memory") return reply(200, memory_json());
  if (method == "DELETE" && path == "/api/memory") return forget_everything();
  if (method == "DELETE" && path.starts_with("/api/memory/"))
    return forget_memory(path.substr(std::string_view("/api/memory/").size()));
  if (method == "POST" && path == "/api/settings") return settings_json(request.body);
  if (method == "POST" && path == "/api/setup/browser") {
    // The answer reports the install state right after install_builtin_browser returns.
    tools::install_builtin_browser();
    return ok({{"state", tools::browser_install_state()}});
  }
  if (method == "GET" && path == "/api/status") return reply(200, status_json(config));
  if (method == "GET" && path == "/api/health") return ok({{"service", "velmor"}});
  if (method == "GET" && path == "/api/stats") return stats(app);

  // Any other GET outside "/api/" is a web app file; everything else ends in 404.
  if (method == "GET" && !path.starts_with("/api/")) return web_file_route(path, app);
  return fail(404, "not found");
}

}  // namespace velmor::ui
