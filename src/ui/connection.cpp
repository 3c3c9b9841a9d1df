/*
 * Serves one accepted socket from request to close: handle_connection reads the request, sends the
 * two fonts straight from the compiled-in files, hands "/api/ext/" paths to the extension's
 * routes, runs the guard on other "/api/" paths and dispatches the rest. serve_connection wraps it
 * and turns any returned error or thrown exception into a 500 before closing. answer_busy refuses
 * with a 503.
 */
#include "ui/connection.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <exception>

#include "core/console.h"
#include "ui/guard.h"
#include "ui/query.h"
#include "ui/views.h"
#include "ui/web_files.h"

namespace velmor::ui {
namespace {

// Only these two exact paths are answered before the guard and the routes.
bool is_font_path(std::string_view path) {
  return path == "/fonts/Geist-Variable.woff2" || path == "/fonts/GeistMono-Variable.woff2";
}

}  // namespace

Result<void> handle_connection(int fd, const Config& config, const App& app) {
  auto request = VELMOR_TRY(read_request(fd));
  // From here on, a client that stops reading makes a write fail after 30 seconds instead of
  // holding the thread.
  set_send_limit(fd, kSendLimit);
  Config fresh = request_config(config);

  std::string_view path = path_only(request.path);
  if (request.method == "GET" && is_font_path(path)) {
    // When the font is not compiled in, the request falls through to the routes like any other.
    if (const WebFile* font = find_web_file(path)) return write_font(fd, font->bytes);
  }

  // The guard is skipped here because the extension's routes check the pairing code themselves.
  if (request.path.starts_with("/api/ext/")) return answer_extension(fd, request, tools::Bridge::global());
  Response response;
  // Paths outside "/api/" are dispatched without the guard.
  if (auto refusal =
          request.path.starts_with("/api/") ? guard_refusal(request, app.token) : std::nullopt) {
    response = fail(403, *refusal);
  } else {
    response = dispatch(request, fresh, app);
  }
  return write_response(fd, response.status, response.content_type, response.body, response.headers);
}

void serve_connection(int fd, const Config& config, const App& app) {
  std::optional<Error> error;
  try {
    if (auto handled = handle_connection(fd, config, app); !handled) error = handled.error();
  } catch (const std::exception& e) {
    error = Error::other(e.what());
  } catch (...) {
    error = Error::other("unexpected failure");
  }
  if (error) {
    // The error may have come from read_request, before the send limit was ever set.
    set_send_limit(fd, kSendLimit);
    core::print_err("ui request: " + error->long_form() + "\n");
    Response answer = fail(500, *error);
    (void)write_response(fd, answer.status, answer.content_type, answer.body);
  }
  // After an error the request may be only partly read, so the unread bytes are drained first.
  close_connection(fd, error.has_value());
}

void answer_busy(int fd) {
  // The accept loop must never wait on a client: the answer is small enough
  // for the socket's buffer, and a second is the most it will spend.
  set_send_limit(fd, std::chrono::seconds(1));
  Response busy = fail(503, "busy");
  (void)write_response(fd, busy.status, busy.content_type, busy.body);
  close_connection(fd, false);
}

void close_connection(int fd, bool drain) {
  ::shutdown(fd, SHUT_WR);
  if (drain) {
    // Each recv waits at most one second, and the loop stops after about a million bytes.
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    std::size_t total = 0;
    while (total < 1'000'000) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero means the peer closed; a negative value includes the receive time-out.
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
}

}  // namespace velmor::ui
