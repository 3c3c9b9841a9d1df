// The plugin routes over the process-wide plugin registry.
#include "plugins/plugins.h"
#include "ui/query.h"
#include "ui/routes.h"

namespace velmor::ui {
namespace {

using nlohmann::json;

// Shared by an unknown method on "/api/plugins", an empty plugin name and any method and action
// pair that nothing below matches.
constexpr std::string_view kNoRoute = "no such plugin route";

}  // namespace

Response plugin_routes(std::string_view method, std::string_view path, std::string_view body) {
  auto& registry = plugins::Plugins::global();
  std::string_view bare = path_only(path);
  if (bare == "/api/plugins") {
    if (method == "GET") {
      json status = registry.status();
      status["ok"] = true;
      return reply(200, status);
    }
    if (method == "POST") {
      auto manifest = plugins::parse_manifest(body);
      if (!manifest) return fail(400, "plugin: " + manifest.error().message());
      if (auto stored = registry.upsert(std::move(*manifest)); !stored)
        return fail(400, stored.error().to_string());
      return ok();
    }
    return fail(404, kNoRoute);
  }
  // Dispatch sends only "/api/plugins" or paths under "/api/plugins/", so past the exact match the
  // prefix is there to cut: "/api/plugins/web/describe?tool=fetch" leaves "web/describe".
  std::string_view rest = bare.substr(std::string_view("/api/plugins/").size());
  auto slash = rest.find('/');
  std::string name = percent_decode(rest.substr(0, slash));
  // Everything after the first slash, so "web/a/b" gives the action "a/b", which matches no route.
  std::string_view action = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  if (name.empty()) return fail(404, kNoRoute);
  if (method == "GET" && action == "describe") {
    // The registry is asked for the name and the decoded tool joined by a dot, "web.fetch";
    // without a tool query the key ends in the dot.
    auto described = registry.describe(name + "." + query_param(path, "tool").value_or(""));
    if (!described) return fail(404, described.error().to_string());
    json answer = std::move(*described);
    answer["ok"] = true;
    return reply(200, answer);
  }
  if (method == "POST" && action == "connect") {
    auto count = registry.connect(name);
    if (!count) return fail(400, count.error().to_string());
    return ok({{"tools", *count}});
  }
  // Only the bare "/api/plugins/web" deletes; "/api/plugins/web/" has a slash and an empty action
  // and ends in 404. A registry error is 500 and a false result, no such plugin, is 404.
  if (method == "DELETE" && slash == std::string_view::npos) {
    auto removed = registry.remove(name);
    if (!removed) return fail(500, removed.error().to_string());
    if (!*removed) return fail(404, "no such plugin");
    return ok();
  }
  return fail(404, kNoRoute);
}

}  // namespace velmor::ui
