#include <errno.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>

#include "core/config.h"
#include "core/utf8.h"
#include "mcp_server/app_client.h"
#include "mcp_server/json_rpc.h"
#include "mcp_server/mcp_server.h"

namespace velmor::mcp_server {
namespace {

// Lines from a file descriptor, "\n" or "\r\n" removed; a last line without
// a line end counts too.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line, nothing at end of input.
  Result<std::optional<std::string>> next() {
    while (true) {
      auto end = buffer_.find('\n', scanned_);
      if (end != std::string::npos) return take(end, end + 1);
      scanned_ = buffer_.size();
      if (at_end_) {
        if (buffer_.empty()) return std::optional<std::string>();
        return take(buffer_.size(), buffer_.size());
      }
      char chunk[8192];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::computer(fmt::format("stdin: {}", std::strerror(errno))));
      }
      if (n == 0) at_end_ = true;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  Result<std::optional<std::string>> take(std::size_t line_end, std::size_t next_start) {
    std::string line = buffer_.substr(0, line_end);
    buffer_.erase(0, next_start);
    scanned_ = 0;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!core::is_valid_utf8(line)) return fail(Error::computer("stdin: stream did not contain valid UTF-8"));
    return std::optional<std::string>(std::move(line));
  }

  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool at_end_ = false;
};

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::computer(fmt::format("stdout: {}", std::strerror(errno))));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> serve(std::uint16_t port) {
  AppClient app(port, read_token(Config::home_dir()));
  Clock clock = Clock::real();
  LineReader input(STDIN_FILENO);
  // One request at a time, in the order read: a waiting wait_for_job holds
  // back everything behind it, so replies come in request order.
  while (true) {
    auto line = VELMOR_TRY(input.next());
    if (!line) return {};
    auto reply = handle_line(app, *line, clock);
    if (!reply) continue;
    // Unbuffered: the write is the flush.
    VELMOR_TRY(write_all(STDOUT_FILENO, *reply + "\n"));
  }
}

}  // namespace velmor::mcp_server
