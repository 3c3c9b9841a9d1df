// The routes of the app server: the JSON API and the web app's files.
// Every function runs on the request's connection thread and answers; none
// throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.h"
#include "session/session.h"
#include "tools/bridge.h"
#include "ui/http.h"

namespace velmor::ui {

// What every route may reach besides the request: set once at start-up,
// read-only afterwards (the hub has its own locks).
struct App {
  session::SessionHub hub;
  std::string token;       // the UI token the guard asks for
  std::uint16_t port = 0;  // where the server listens
};

// The route table: method and path (its part before "?") must match; 404
// "not found" otherwise.
Response dispatch(const Incoming& request, const Config& config, const App& app);

// "/api/sessions" and everything under it.
Response sessions_api(std::string_view method, std::string_view path, std::string_view body,
                      const App& app);
// "/api/repos…" and "/api/coders".
Response repo_routes(std::string_view method, std::string_view path, std::string_view body);
// "/api/plugins…".
Response plugin_routes(std::string_view method, std::string_view path, std::string_view body);
// "/api/auth/…" and "/auth/callback".
Response signin_routes(std::string_view method, std::string_view path, const Config& config,
                       const App& app);
// The page the sign-in provider's redirect lands on (`path` with its query):
// always 200 and HTML, every outside text escaped.
Response oauth_callback(std::string_view path);
// "/api/ext/…": the Chrome extension's own protocol, outside the guard,
// checked against `bridge`'s pairing code. "/api/ext/next" waits for a
// command on the connection's thread.
Response extension_routes(const Incoming& request, tools::Bridge& bridge);
// The same, answered on the connection `fd`: a long poll whose client has
// gone is handed no command, and a command whose answer could not be
// written goes back to the front of the queue, so that every command
// reaches a live poll.
Result<void> answer_extension(int fd, const Incoming& request, tools::Bridge& bridge);
// The web app's compiled-in files; the page gets the token meta element.
Response web_file_route(std::string_view path, const App& app);

// The page with "<head>" (its first occurrence) followed by the token meta
// element.
std::string page_with_token(std::string_view page, std::string_view token);
// "%" and two hexadecimal digits become that byte; nothing else changes.
std::string percent_decode(std::string_view text);

}  // namespace velmor::ui
