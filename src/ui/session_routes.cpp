// "/api/sessions": create sessions, send messages, read views, screenshots
// and files, pause, resume, stop, approve and refuse. Every change is one
// hub call, so no route leaves a session half-changed.
#include <charconv>
#include <limits>
#include <vector>

#include "core/encoding.h"
#include "core/json_depth.h"
#include "core/files.h"
#include "ui/opener.h"
#include "ui/query.h"
#include "ui/routes.h"

namespace velmor::ui {
namespace {

using nlohmann::json;

// The `message` of a JSON body; empty when the body is JSON but has no
// text `message` (the hub then answers with its length error).
std::optional<std::string> message_of(std::string_view body) {
  // None only for text nested too deep or not JSON; valid JSON that is not an object, or lacks a
  // text `message`, gives an empty string.
  if (core::json_too_deep(body)) return std::nullopt;
  // With exceptions off, bad input comes back as a discarded value instead of throwing.
  auto j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  if (j.is_object()) {
    auto it = j.find("message");
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string();
}

// The `after` query value; anything but an unsigned integer is 0.
std::uint64_t after_of(std::string_view path) {
  auto text = query_param(path, "after");
  if (!text) return 0;
  std::uint64_t n = 0;
  // The whole value must parse: "17" is 17, while "17x", "-1", an empty value or one beyond 64
  // bits are all 0.
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return 0;
  return n;
}

std::string_view file_type(std::string_view name) {
  // Chosen by the text after the last dot, case-sensitively: "a.tar.md" is markdown, while "a.PNG"
  // falls to octet-stream.
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot + 1);
  if (ext == "md") return "text/markdown; charset=utf-8";
  if (ext == "png") return "image/png";
  if (ext == "jpg") return "image/jpeg";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// The session's summary after an action, as the answer to it.
Response summary_after(const session::SessionHub& hub, const std::string& id) {
  // Asks view with the largest `after` value and keeps only its "session" member; a missing view
  // is 404.
  auto view = hub.view(id, std::numeric_limits<std::uint64_t>::max());
  if (!view) return fail(404, "no such session");
  return ok({{"session", (*view)["session"]}});
}

Response file_answer(const session::SessionHub& hub, const std::string& id, std::string_view name) {
  auto path = session::SessionStore::file_path(hub.sessions_dir(), id, name);
  if (!path) return fail(404, "no such file");
  auto bytes = core::read_file(*path);
  if (!bytes) return fail(500, bytes.error());
  // The file travels inside the JSON as base64 next to its type.
  return ok({{"mime", file_type(name)}, {"data", core::base64_encode(*bytes)}});
}

Response open_answer(const session::SessionHub& hub, const std::string& id, std::string_view path,
                     OpenHow how) {
  // The file name comes from the query; without one an empty name goes to file_path.
  auto name = query_param(path, "name").value_or("");
  auto file = session::SessionStore::file_path(hub.sessions_dir(), id, name);
  if (!file) return fail(404, "no such file");
  // No lock is held while the opener runs.
  bool opened = open_file(*file, how);
  // Still 200 when the opener fails: `ok` carries whether it opened, next to the resolved path.
  return reply(200, {{"ok", opened}, {"path", file->string()}});
}

}  // namespace

Response sessions_api(std::string_view method, std::string_view path, std::string_view body,
                      const App& app) {
  session::SessionHub hub = app.hub;
  // The query is cut first, then the rest is split on "/" with empty pieces dropped:
  // "/api/sessions/abc//files/x.png?n=1" gives "abc", "files", "x.png".
  std::string_view rest = path_only(path).substr(std::string_view("/api/sessions").size());
  std::vector<std::string_view> pieces;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (!piece.empty()) pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }

  if (pieces.empty()) {
    if (method == "GET") return ok({{"sessions", hub.list()}});
    if (method == "POST") {
      auto message = message_of(body);
      // Only unparsable or too deep JSON is refused here; an empty message goes on to the hub to
      // answer.
      if (!message) return fail(400, "body must be JSON");
      auto id = hub.create(*message);
      if (!id) return fail_by_kind(id.error());
      return ok({{"id", *id}});
    }
    return fail(404, "not found");
  }

  std::string id(pieces[0]);
  // The id is checked before any hub call, for every route under a session.
  if (!session::valid_id(id)) return fail(400, "bad session id");

  if (pieces.size() == 1) {
    if (method != "GET") return fail(404, "not found");
    auto view = hub.view(id, after_of(path));
    if (!view) return fail(404, "no such session");
    return reply(200, *view);
  }

  std::string_view action = pieces[1];
  // Screen and files are GET-only with an exact piece count, so "screen/x" or "files" alone fall
  // through to 404.
  if (method == "GET" && action == "screen" && pieces.size() == 2) {
    auto screen = hub.screen(id);
    if (!screen) return fail(404, "no screen yet");
    return ok({{"seq", screen->seq}, {"mode", screen->mode}, {"mime", screen->mime}, {"data", screen->data}});
  }
  // The third piece is the file name as it appeared in the path, not percent-decoded.
  if (method == "GET" && action == "files" && pieces.size() == 3) return file_answer(hub, id, pieces[2]);
  // From here on only a POST to "/api/sessions/<id>/<action>" remains.
  if (method != "POST" || pieces.size() != 2) return fail(404, "not found");

  if (action == "open") return open_answer(hub, id, path, OpenHow::Open);
  if (action == "reveal") return open_answer(hub, id, path, OpenHow::Reveal);

  // Each action is a single hub call; its error picks 400, 404 or 500 by kind through
  // fail_by_kind, and success answers with the fresh summary.
  Result<void> done;
  if (action == "message") {
    auto message = message_of(body);
    if (!message) return fail(400, "body must be JSON");
    done = hub.send(id, *message);
  } else if (action == "confirm") {
    done = hub.confirm(id);
  } else if (action == "deny") {
    done = hub.deny(id);
  } else if (action == "pause") {
    done = hub.pause(id);
  } else if (action == "resume") {
    done = hub.resume(id);
  } else if (action == "stop") {
    done = hub.stop(id);
  } else {
    return fail(404, "not found");
  }
  if (!done) return fail_by_kind(done.error());
  return summary_after(hub, id);
}

}  // namespace velmor::ui
