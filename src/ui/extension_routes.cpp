// The Chrome extension's routes under "/api/ext/": announce, long-poll for
// the next command, post a result, say goodbye. The pairing code stands in
// for the app's own token here.
#include <functional>
#include <optional>

#include "tools/bridge.h"
#include "ui/query.h"
#include "ui/routes.h"

namespace velmor::ui {
namespace {

using nlohmann::json;

Response hello(std::string_view body, tools::Bridge& bridge) {
  json hi = json::parse(body, nullptr, false);
  std::string version;
  if (hi.is_object()) {
    if (auto v = hi.find("version"); v != hi.end() && v->is_string()) version = v->get<std::string>();
  }
  bridge.seen(version);
  return ok({{"poll", "/api/ext/next"}});
}

// An answer, and the command it hands over (to be given back when the
// answer cannot be written).
struct Routed {
  Response response;
  std::optional<tools::Command> handed;
  bool poll = false;
};

Routed next(tools::Bridge& bridge, const std::function<bool()>& gone) {
  auto command = bridge.next_command(gone);
  if (!command) return {ok({{"id", nullptr}}), std::nullopt, true};
  Response answer = ok({{"id", command->id}, {"name", command->name}, {"arguments", command->arguments}});
  return {std::move(answer), std::move(command), true};
}

Response result(std::string_view body, tools::Bridge& bridge) {
  json posted = json::parse(body, nullptr, false);
  if (posted.is_discarded()) return fail(400, "body must be JSON");
  auto id = posted.is_object() ? posted.find("id") : posted.end();
  // The parser keeps every non-negative integer as unsigned; negative ones,
  // fractions and texts ("5") are not ids.
  if (id == posted.end() || !id->is_number_unsigned()) return fail(400, "missing id");
  json value = posted.contains("result") ? posted["result"] : json(nullptr);
  bridge.complete(id->get<std::uint64_t>(), std::move(value));
  return ok();
}

Routed route(const Incoming& request, tools::Bridge& bridge, const std::function<bool()>& gone) {
  if (!bridge.check_token(request.token))
    return {fail(401, "pairing code does not match. Open velmor Settings and enter the code shown there."),
            std::nullopt};
  std::string_view path = path_only(request.path);
  if (request.method == "POST" && path == "/api/ext/hello") return {hello(request.body, bridge), std::nullopt};
  if (request.method == "GET" && path == "/api/ext/next") return next(bridge, gone);
  if (request.method == "POST" && path == "/api/ext/result") return {result(request.body, bridge), std::nullopt};
  if (request.method == "POST" && path == "/api/ext/bye") {
    bridge.bye();
    return {ok(), std::nullopt};
  }
  return {fail(404, "not found"), std::nullopt};
}

}  // namespace

Response extension_routes(const Incoming& request, tools::Bridge& bridge) {
  return route(request, bridge, {}).response;
}

Result<void> answer_extension(int fd, const Incoming& request, tools::Bridge& bridge) {
  Routed routed = route(request, bridge, [fd] { return client_gone(fd); });
  // A poll whose client went away while it waited has no one to answer.
  if (routed.poll && !routed.handed && client_gone(fd)) return {};
  const Response& r = routed.response;
  auto written = write_response(fd, r.status, r.content_type, r.body, r.headers);
  if (!written && routed.handed) bridge.give_back(std::move(*routed.handed));
  return written;
}

}  // namespace velmor::ui
