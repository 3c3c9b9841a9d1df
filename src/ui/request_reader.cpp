// Reading one request: the head up to its blank line, then exactly the body
// its Content-Length announces, each within a fixed limit.
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "ui/http.h"

namespace velmor::ui {
namespace {

constexpr std::string_view kEndOfHead = "\r\n\r\n";

// SO_RCVTIMEO makes each blocked recv fail after `limit`; a zero value removes the limit again.
void set_receive_limit(int fd, std::chrono::seconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count());
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// One recv, retried when a signal interrupts it: >0 bytes, 0 closed, -1
// error (errno set).
ssize_t receive(int fd, char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, size, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// "Content-Length: +12" is 12; anything that is not digits is 0. A value
// too large to hold is kept as the largest number, which no limit allows.
std::size_t parse_content_length(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return 0;
  std::size_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    std::size_t digit = static_cast<std::size_t>(c - '0');
    // n * 10 + digit would pass SIZE_MAX exactly when this holds; once saturated n stays there,
    // but a later non-digit still yields 0.
    if (n > (SIZE_MAX - digit) / 10) {
      n = SIZE_MAX;
      continue;
    }
    n = n * 10 + digit;
  }
  return n;
}

struct Head {
  Incoming request;
  std::size_t content_length = 0;
};

Result<Head> parse_head(std::string_view raw) {
  // The head is made valid UTF-8 first; every view below points into `text`, and the values that
  // are kept are copied into strings.
  std::string text = core::to_valid_utf8(raw);
  std::string_view rest = text;
  // Without a final CRLF the remainder is the last line and `rest` becomes empty, which ends the
  // header loop.
  auto next_line = [&rest]() {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    return line;
  };

  Head head;
  std::string_view first = next_line();
  auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  // Skips spaces and tabs, takes the run up to the next one and consumes it: "GET /x HTTP/1.1"
  // yields "GET", then "/x"; the version is never read.
  auto word = [&](std::string_view& s) {
    std::size_t b = 0;
    while (b < s.size() && is_space(s[b])) ++b;
    std::size_t e = b;
    while (e < s.size() && !is_space(s[e])) ++e;
    std::string_view w = s.substr(b, e - b);
    s.remove_prefix(e);
    return w;
  };
  std::string_view method = word(first);
  if (method.empty()) return fail(Error::computer("ui missing request line"));
  std::string_view path = word(first);
  head.request.method = std::string(method);
  head.request.path = path.empty() ? "/" : std::string(path);

  while (!rest.empty()) {
    std::string_view line = next_line();
    auto colon = line.find(':');
    // A line without a colon is skipped; for a repeated header the last one wins, since each
    // assignment below overwrites.
    if (colon == std::string_view::npos) continue;
    std::string name = core::to_lower_ascii(core::trim(line.substr(0, colon)));
    std::string value(core::trim(line.substr(colon + 1)));
    if (name == "host")
      head.request.host = std::move(value);
    else if (name == "origin")
      head.request.origin = std::move(value);
    else if (name == "x-velmor-token")
      head.request.token = std::move(value);
    else if (name == "sec-fetch-site")
      head.request.fetch_site = std::move(value);
    else if (name == "content-length")
      head.content_length = parse_content_length(value);
  }
  return head;
}

}  // namespace

std::size_t body_limit(std::string_view path) {
  return path.starts_with("/api/ext/") ? kMaxExtensionBodyBytes : kMaxBodyBytes;
}

Result<Incoming> read_request(int fd) {
  set_receive_limit(fd, kReceiveLimit);

  std::string bytes;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    ssize_t n = receive(fd, buf, sizeof buf);
    if (n == 0) return fail(Error::computer("ui client closed before headers"));
    if (n < 0) return fail(Error::computer(std::string("ui read: ") + std::strerror(errno)));
    std::size_t before = bytes.size();
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() >= kEndOfHead.size())
      head_end = bytes.find(kEndOfHead, before >= 3 ? before - 3 : 0);
    // The size limit applies only while no terminator has been seen.
    if (head_end == std::string::npos && bytes.size() > kMaxHeadBytes)
      return fail(Error::computer("ui headers too large"));
  }

  auto head = parse_head(std::string_view(bytes).substr(0, head_end));
  if (!head) return fail(head.error());
  Incoming request = std::move(head->request);
  std::size_t length = head->content_length;
  // A length over the path's limit fails before any further body byte is read.
  if (length > body_limit(request.path)) return fail(Error::computer("ui body too large"));

  std::size_t body_start = head_end + kEndOfHead.size();
  // Body bytes that arrived together with the head already count toward `length`.
  while (bytes.size() - body_start < length) {
    ssize_t n = receive(fd, buf, sizeof buf);
    // A client that closes early leaves a short body rather than an error.
    if (n == 0) break;
    if (n < 0) return fail(Error::computer(std::string("ui body read: ") + std::strerror(errno)));
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t available = bytes.size() - body_start;
  // At most `length` bytes are kept, so anything sent past the announced length is dropped.
  request.body = core::to_valid_utf8(std::string_view(bytes).substr(body_start, std::min(length, available)));

  // Only a successful read clears the limit; with zero, recv blocks without a timeout from here
  // on.
  set_receive_limit(fd, std::chrono::seconds(0));
  return request;
}

}  // namespace velmor::ui
