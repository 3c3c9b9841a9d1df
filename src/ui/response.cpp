// Answers: JSON bodies for the routes and the bytes a connection writes.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "ui/http.h"

namespace velmor::ui {
namespace {

constexpr std::string_view kJson = "application/json; charset=utf-8";

// Sends every byte; the error text is the system's.
Result<void> send_all(int fd, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return velmor::fail(Error::computer(fmt::format("{}: {}", what, std::strerror(errno))));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

void set_send_limit(int fd, std::chrono::seconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count());
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool client_gone(int fd) {
  pollfd p{fd, POLLIN, 0};
  int ready = ::poll(&p, 1, 0);
  if (ready <= 0) return false;
  if (p.revents & (POLLERR | POLLNVAL)) return true;
  char byte = 0;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;  // the client closed (a browser never half-closes a request)
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  return false;  // more bytes from a client that is still there
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "OK";
  }
}

Result<void> write_response(int fd, std::uint16_t status, std::string_view content_type,
                            std::string_view body, const std::vector<HeaderLine>& headers) {
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: "
      "no-store\r\nConnection: close\r\n",
      status, reason_phrase(status), content_type, body.size());
  for (const auto& [name, value] : headers) head += fmt::format("{}: {}\r\n", name, value);
  head += "\r\n";
  // One buffer, one send for the usual small answer.
  if (body.size() <= 64 * 1024) return send_all(fd, head.append(body), "ui write");
  if (auto sent = send_all(fd, head, "ui write"); !sent) return sent;
  return send_all(fd, body, "ui write");
}

Result<void> write_font(int fd, std::string_view bytes) {
  std::string head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: font/woff2\r\nContent-Length: {}\r\nCache-Control: "
      "public, max-age=31536000, immutable\r\nConnection: close\r\n\r\n",
      bytes.size());
  if (auto sent = send_all(fd, head, "write"); !sent) return sent;
  return send_all(fd, bytes, "write");
}

Response reply(std::uint16_t status, const nlohmann::json& value) {
  // Texts from outside (a file name, a page title) may not be valid UTF-8;
  // they are shown with replacement characters rather than failing the answer.
  return {status, std::string(kJson), value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

Response fail(std::uint16_t status, std::string_view message) {
  return reply(status, {{"error", message}, {"ok", false}});
}

Response fail(std::uint16_t status, const Error& error) { return fail(status, error.to_string()); }

Response fail_by_kind(const Error& error) {
  switch (error.root_kind()) {
    case ErrorKind::Config: return fail(400, error);
    case ErrorKind::NotFound: return fail(404, error);
    default: return fail(500, error);
  }
}

Response ok(nlohmann::json fields) {
  fields["ok"] = true;
  return reply(200, fields);
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace velmor::ui
