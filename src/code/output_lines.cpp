#include "code/output_lines.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "core/utf8.h"

namespace velmor::code {

namespace {

// A line longer than this is passed on in pieces, so that an agent that
// prints without line breaks cannot grow one line without bound.
constexpr std::size_t kLongestLine = 64 * 1024;

// Where `text` may be cut at or before `at` without splitting a character.
std::size_t char_boundary(const std::string& text, std::size_t at) {
  std::size_t back = 0;
  while (back < 3 && at > back && (static_cast<unsigned char>(text[at - back]) & 0xC0) == 0x80) ++back;
  return back < at ? at - back : at;
}

}  // namespace

OutputLines::OutputLines(const std::vector<int>& fds) {
  // Every stream is counted before the first reader starts: a reader that
  // ends at once decrements the count under the lock.
  std::vector<int> streams;
  for (int fd : fds)
    if (fd >= 0) streams.push_back(fd);
  {
    std::lock_guard lock(mutex_);
    open_ = streams.size();
  }
  for (int fd : streams) readers_.emplace_back([this, fd] { read_stream(fd); });
}

OutputLines::~OutputLines() { finish(std::chrono::milliseconds(0)); }

void OutputLines::push(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(core::to_valid_utf8(line));
  changed_.notify_all();
}

// Reads to the end of the stream whatever it holds: stopping at a bad byte
// would leave the pipe undrained and the writer blocked on a full pipe.
void OutputLines::read_stream(int fd) {
  try {
    std::string pending;
    char buf[8192];
    while (!abandon_) {
      pollfd pfd{fd, POLLIN, 0};
      int ready = ::poll(&pfd, 1, 100);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
        std::size_t end = nl > start && pending[nl - 1] == '\r' ? nl - 1 : nl;
        push(pending.substr(start, end - start));
        start = nl + 1;
      }
      pending.erase(0, start);
      while (pending.size() > kLongestLine) {
        std::size_t cut = char_boundary(pending, kLongestLine);
        push(pending.substr(0, cut));
        pending.erase(0, cut);
      }
    }
    if (!pending.empty() && !abandon_) push(pending);
  } catch (...) {
    // Out of memory in a reader: the stream ends here.
  }
  std::lock_guard lock(mutex_);
  --open_;
  changed_.notify_all();
}

std::vector<std::string> OutputLines::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, wait, [&] { return !lines_.empty() || open_ == 0; });
  std::vector<std::string> out(std::make_move_iterator(lines_.begin()),
                               std::make_move_iterator(lines_.end()));
  lines_.clear();
  return out;
}

bool OutputLines::ended() {
  std::lock_guard lock(mutex_);
  return open_ == 0 && lines_.empty();
}

void OutputLines::finish(std::chrono::milliseconds wait) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return open_ == 0; });
  }
  abandon_ = true;
  for (auto& t : readers_)
    if (t.joinable()) t.join();
  readers_.clear();
}

}  // namespace velmor::code
