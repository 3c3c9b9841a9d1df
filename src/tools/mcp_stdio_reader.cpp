/*
 * Reads an MCP server's stdout on its own thread. McpReader::start creates a wake pipe and a
 * thread running run(). run reads lines through Stream and accepts either newline-delimited JSON
 * or Content-Length framed bodies. It pushes parsed messages and failures into McpChannel, a mutex
 * and condition-variable queue that request() drains. When run ends, it closes stdout and the
 * channel, so finished() becomes true once the queue is empty. The destructor marks the consumer
 * gone, writes a wake byte to unblock poll, joins the thread, and closes the descriptors.
 */
#include "tools/mcp_stdio_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include "core/json_depth.h"
#include "core/utf8.h"

namespace velmor::tools {
namespace {

constexpr std::size_t kReadChunk = 8192;

// The outcome of one Stream read. Stopped means the wake pipe fired, TooLong means a line exceeded
// kMaxMcpFrame, and End and Failed mean the stream closed or errored.
enum class Got { Ok, End, Stopped, Failed, TooLong };

// Buffered reads from the server's output that a wake-up byte on a second
// descriptor can interrupt, so the owner never waits on a silent child.
class Stream {
 public:
  Stream(int fd, int wake) : fd_(fd), wake_(wake) {}

  // One line with its line feed, or the last bytes before the end of the
  // stream; End only when nothing at all is left. A line longer than
  // kMaxMcpFrame is read to its end but not kept: TooLong.
  Got read_line(std::string& line) {
    // Once a line proves too long, its buffer is swapped away to free the memory. Later chunks are
    // still consumed up to the line feed, so the next read starts on a fresh line.
    line.clear();
    bool too_long = false;
    for (;;) {
      auto nl = buf_.find('\n', pos_);
      std::size_t end = nl == std::string::npos ? buf_.size() : nl + 1;
      // The check counts the bytes up to and including the line feed, so the limit covers the
      // terminator too.
      if (!too_long && line.size() + (end - pos_) > kMaxMcpFrame) {
        too_long = true;
        std::string().swap(line);
      }
      if (!too_long) line.append(buf_, pos_, end - pos_);
      pos_ = end;
      if (nl != std::string::npos) return too_long ? Got::TooLong : Got::Ok;
      // Everything buffered has been consumed, so the buffer restarts empty before the next fill.
      buf_.clear();
      pos_ = 0;
      Got got = fill();
      if (got == Got::End) {
        if (too_long) return Got::TooLong;
        // A tail without a line feed comes back as Ok. The next call then sees End again, because
        // read keeps returning 0 at end of stream.
        return line.empty() ? Got::End : Got::Ok;
      }
      if (got != Got::Ok) return got;
    }
  }

  // Reads `n` bytes and forgets them.
  Got skip(std::size_t n) {
    // Stops early with the fill result when the stream stops or ends before n bytes have gone by.
    while (n > 0) {
      if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
        Got got = fill();
        if (got != Got::Ok) return got;
      }
      std::size_t take = std::min(n, buf_.size() - pos_);
      pos_ += take;
      n -= take;
    }
    return Got::Ok;
  }

  Got read_exact(std::size_t n, std::string& out) {
    out.clear();
    while (out.size() < n) {
      if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
        Got got = fill();
        if (got != Got::Ok) return got;
      }
      std::size_t take = std::min(n - out.size(), buf_.size() - pos_);
      out.append(buf_, pos_, take);
      pos_ += take;
    }
    return Got::Ok;
  }

  const std::string& error() const { return error_; }

 private:
  Got fill() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // Polling with no timeout relies on the wake descriptor for cancellation. Its byte is never
      // read, so once it is written every later fill returns Stopped, even when data is waiting.
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        error_ = std::strerror(errno);
        return Got::Failed;
      }
      if (fds[1].revents != 0) return Got::Stopped;
      // Only readiness on the output counts. POLLHUP sets revents, and the read then returns 0,
      // which is End.
      if (fds[0].revents == 0) continue;
      char chunk[kReadChunk];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        // EAGAIN is retried just like EINTR, going back to poll.
        if (errno == EINTR || errno == EAGAIN) continue;
        error_ = std::strerror(errno);
        return Got::Failed;
      }
      if (n == 0) return Got::End;
      buf_.append(chunk, static_cast<std::size_t>(n));
      return Got::Ok;
    }
  }

  int fd_;
  int wake_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::string error_;
};

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// An unsigned decimal with at most one leading "+"; nullopt otherwise or
// on overflow.
std::optional<std::size_t> parse_length(std::string_view s) {
  // For example, "+12" gives 12, while "1 2" and "" give nullopt.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::size_t digit = static_cast<std::size_t>(c - '0');
    // Rejects the digit when n * 10 + digit would exceed SIZE_MAX.
    if (n > (SIZE_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// A message, a failure to pass on (nested too deep), or nothing: a frame
// that is not JSON is skipped, so one bad line never ends the server's use.
// Text that is not valid UTF-8 is mended rather than refused.
std::optional<McpIncoming> parse_message(std::string_view text) {
  // The depth is checked before parsing. The failure is marked reader_ended false, so it is passed
  // on while the thread keeps reading.
  if (core::json_too_deep(text))
    return McpFailure{
        "mcp json: a message nested deeper than " + std::to_string(core::kMaxJsonDepth) + " levels",
        false};
  try {
    if (!core::is_valid_utf8(text)) return nlohmann::json::parse(core::to_valid_utf8(text));
    return nlohmann::json::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string too_large() {
  // kMaxMcpFrame >> 20 expresses the limit in whole MiB, rounded down.
  return "mcp read: a message over " + std::to_string(kMaxMcpFrame >> 20) + " MiB";
}

}  // namespace

// Returns false once the consumer is gone. run's deliver and pass_over return this value, so the
// loop then ends.
bool McpChannel::send(McpIncoming item) {
  std::lock_guard lock(mutex_);
  if (consumer_gone_) return false;
  items_.push_back(std::move(item));
  ready_.notify_all();
  return true;
}

void McpChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  ready_.notify_all();
}

// Keeps only failures marked reader_ended.
void McpChannel::discard_stale() {
  std::lock_guard lock(mutex_);
  std::erase_if(items_, [](const McpIncoming& item) {
    auto* failure = std::get_if<McpFailure>(&item);
    return !failure || !failure->reader_ended;
  });
}

// Closed alone is not enough: items still queued must be received first.
bool McpChannel::finished() {
  std::lock_guard lock(mutex_);
  return closed_ && items_.empty();
}

void McpChannel::release_consumer() {
  std::lock_guard lock(mutex_);
  consumer_gone_ = true;
  items_.clear();
}

std::optional<McpIncoming> McpChannel::receive_until(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wake-ups. Queued items are still handed out after the
  // channel closes, and nullopt means the deadline passed with nothing queued.
  ready_.wait_until(lock, deadline, [&] { return !items_.empty() || closed_; });
  if (items_.empty()) return std::nullopt;
  McpIncoming item = std::move(items_.front());
  items_.pop_front();
  return item;
}

// The caller hands over stdout, so it is closed here if the pipe cannot be made.
Result<std::unique_ptr<McpReader>> McpReader::start(std::string name, int stdout_fd) {
  int wake[2];
  if (::pipe(wake) != 0) {
    int saved = errno;
    ::close(stdout_fd);
    return fail(Error::computer(std::string("mcp reader: ") + std::strerror(saved)));
  }
  ::fcntl(wake[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(wake[1], F_SETFD, FD_CLOEXEC);
  std::unique_ptr<McpReader> reader(new McpReader(std::move(name), stdout_fd, wake[0], wake[1]));
  try {
    // If the thread cannot start, the reader is destroyed with a non-joinable thread, so its
    // destructor only closes the descriptors.
    reader->thread_ = std::thread([r = reader.get()] { r->run(); });
  } catch (const std::system_error& e) {
    return fail(Error::computer(std::string("mcp reader: ") + e.what()));
  }
  return reader;
}

McpReader::McpReader(std::string name, int stdout_fd, int wake_read, int wake_write)
    : name_(std::move(name)), fd_(stdout_fd), wake_read_(wake_read), wake_write_(wake_write) {}

McpReader::~McpReader() {
  // Marking the consumer gone first makes the thread's next send fail and frees queued items
  // before the join.
  channel_.release_consumer();
  if (thread_.joinable()) {
    char byte = 1;
    (void)!::write(wake_write_, &byte, 1);
    thread_.join();
  }
  // run sets fd_ to -1 after closing it, so it is closed here only when the thread never ran.
  if (fd_ >= 0) ::close(fd_);
  ::close(wake_read_);
  ::close(wake_write_);
}

void McpReader::run() {
  set_current_thread_name("mcp-" + name_);
  Stream in(fd_, wake_read_);
  // Each step returns false when the thread should end.
  auto report = [&](std::string text) {
    channel_.send(McpFailure{std::move(text)});
    return false;
  };
  auto deliver = [&](std::optional<McpIncoming> parsed) {
    if (!parsed) return true;
    return channel_.send(std::move(*parsed));
  };
  auto pass_over = [&](std::string text) { return channel_.send(McpFailure{std::move(text), false}); };
  auto step = [&]() -> bool {
    std::string line;
    switch (in.read_line(line)) {
      case Got::Stopped: return false;
      case Got::Failed: return report("mcp read: " + in.error());
      case Got::End: return report(name_ + " closed");
      case Got::TooLong: return pass_over(too_large());
      case Got::Ok: break;
    }
    std::string_view text = core::trim(line);
    if (text.empty()) return true;
    // A line opening with "{" is taken as one newline-delimited JSON message.
    if (text.front() == '{') return deliver(parse_message(text));
    // 15 is the length of "Content-Length:". Only this capitalisation and all lowercase are
    // recognised.
    if (text.size() < 15 ||
        !(starts_with(text, "Content-Length:") || starts_with(text, "content-length:")))
      return true;  // a log line on standard output
    // A header whose length cannot be read is skipped like any other
    // unreadable line: what follows may still be a message.
    auto length = parse_length(core::trim(text.substr(15)));
    if (!length) return true;
    std::string header;
    // The remaining header lines are read and discarded up to the blank line before the body.
    for (;;) {
      Got got = in.read_line(header);
      if (got == Got::Stopped) return false;
      if (got == Got::Failed) return report("mcp read: " + in.error());
      if (got == Got::End) return report(name_ + " closed");
      if (got == Got::TooLong) return pass_over(too_large());
      if (core::trim(header).empty()) break;
    }
    // An oversized body is skipped byte by byte, so the stream stays aligned with the next frame.
    if (*length > kMaxMcpFrame) {
      switch (in.skip(*length)) {
        case Got::Stopped: return false;
        case Got::Ok: return pass_over(too_large());
        // skip only ends with Stopped, Ok, End or Failed, so this branch covers End and Failed.
        default: return report("mcp body: the stream ended before the whole body");
      }
    }
    std::string body;
    switch (in.read_exact(*length, body)) {
      case Got::Stopped: return false;
      case Got::Failed: return report("mcp body: " + in.error());
      case Got::End: return report("mcp body: the stream ended before the whole body");
      // read_exact never returns TooLong. That case appears only so the switch covers every value.
      case Got::Ok:
      case Got::TooLong: break;
    }
    return deliver(parse_message(body));
  };
  try {
    while (step()) {
    }
  } catch (const std::exception& e) {
    // An exception, for example from allocation, ends the thread with a failure in the queue.
    report(std::string("mcp read: ") + e.what());
  }
  ::close(fd_);
  fd_ = -1;
  // The channel is closed after stdout, so a waiting request wakes and sees finished() once the
  // queue is empty.
  channel_.close();
}

}  // namespace velmor::tools
