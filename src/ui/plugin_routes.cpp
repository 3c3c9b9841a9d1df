// The plugin routes. Plugin servers are not part of this build: every
// route answers with the failure status its table gives, never a success.
#include "ui/routes.h"

namespace velmor::ui {
namespace {

constexpr std::string_view kNotBuilt = "plugins are not available in this build";

}  // namespace

Response plugin_routes(std::string_view method, std::string_view path, std::string_view) {
  std::string_view bare = path.substr(0, path.find('?'));
  if (bare == "/api/plugins") {
    if (method == "GET") return fail(500, kNotBuilt);
    if (method == "POST") return fail(400, kNotBuilt);
    return fail(404, "no such plugin route");
  }
  std::string_view rest = bare.substr(std::string_view("/api/plugins/").size());
  auto slash = rest.find('/');
  std::string_view name = rest.substr(0, slash);
  std::string_view action = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  if (name.empty()) return fail(404, "no such plugin route");
  if (method == "GET" && action == "describe") return fail(404, kNotBuilt);
  if (method == "POST" && action == "connect") return fail(400, kNotBuilt);
  if (method == "DELETE" && slash == std::string_view::npos) return fail(500, kNotBuilt);
  return fail(404, "no such plugin route");
}

}  // namespace velmor::ui
