// One HTTP/1.1 exchange on a connected socket: reading a request within its
// limits, and the answers the routes build and the connection writes.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace velmor::ui {

// The request as read. Routes see method, path (with its query) and body;
// the four header values serve the guard and are empty when absent.
struct Incoming {
  std::string method;
  std::string path;
  std::string body;
  std::string host;
  std::string origin;
  std::string token;       // X-Velmor-Token
  std::string fetch_site;  // Sec-Fetch-Site
};

// A header beyond the ones every answer carries: name, value.
using HeaderLine = std::pair<std::string, std::string>;

// What a route answers; written by the connection with "no-store".
struct Response {
  std::uint16_t status = 200;
  std::string content_type;
  std::string body;
  std::vector<HeaderLine> headers;  // written after the usual four
};

inline constexpr std::size_t kMaxHeadBytes = 65'536;
inline constexpr std::size_t kMaxBodyBytes = 48'000;
inline constexpr std::size_t kMaxExtensionBodyBytes = 8'000'000;
inline constexpr std::chrono::seconds kReceiveLimit{15};
inline constexpr std::chrono::seconds kSendLimit{30};

// Reads one request from `fd` with the receive limit set on the socket (and
// cleared afterwards). Errors are kind Computer: "ui client closed before
// headers", "ui headers too large", "ui read: {error}", "ui missing request
// line", "ui body too large", "ui body read: {error}".
Result<Incoming> read_request(int fd);

// The body limit for a path: the extension posts screenshots.
std::size_t body_limit(std::string_view path);

// "OK", "Bad Request", ... for the statuses the server uses; "OK" otherwise.
std::string_view reason_phrase(std::uint16_t status);

// Sets the socket's send time-out; writes that stall longer fail.
void set_send_limit(int fd, std::chrono::seconds limit);

// True when the client on `fd` has closed its side or the connection has
// failed; a non-blocking look that never takes a byte from the socket.
bool client_gone(int fd);

// Writes the status line, the four headers (Cache-Control: no-store), any
// further `headers` and the body. "ui write: {error}".
Result<void> write_response(int fd, std::uint16_t status, std::string_view content_type,
                            std::string_view body, const std::vector<HeaderLine>& headers = {});
// Writes a compiled-in font with its one-year immutable cache header.
// "write: {error}".
Result<void> write_font(int fd, std::string_view bytes);

// Status and a JSON value as compact JSON, "application/json; charset=utf-8".
Response reply(std::uint16_t status, const nlohmann::json& value);
// reply(status, {"error": message, "ok": false}).
Response fail(std::uint16_t status, std::string_view message);
// The error's display text ("not found: session s_1").
Response fail(std::uint16_t status, const Error& error);
// An error of the shared kind on a hub route: Config 400, NotFound 404,
// anything else 500.
Response fail_by_kind(const Error& error);
// {"ok": true} with the members of `fields` (an object) added.
Response ok(nlohmann::json fields = nlohmann::json::object());

// "&", "<", ">" and the double quote as entities, in that order.
std::string html_escape(std::string_view text);

}  // namespace velmor::ui
