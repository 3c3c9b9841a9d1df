// A child's output streams read line by line on threads of their own, so
// that a run can show each line as it comes and still watch the clock.
// Internal to src/code.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmor::code {

class OutputLines {
 public:
  // One reader per descriptor; the descriptors stay the caller's and must
  // stay open until finish() returns (or this object is gone).
  explicit OutputLines(const std::vector<int>& fds);
  ~OutputLines();
  OutputLines(const OutputLines&) = delete;
  OutputLines& operator=(const OutputLines&) = delete;

  // The lines that arrived, waiting up to `wait` for the first. Each is
  // without its line ending, with invalid UTF-8 shown as U+FFFD.
  std::vector<std::string> next(std::chrono::milliseconds wait);
  // True once every stream has ended and every line was taken.
  bool ended();
  // Gives the readers up to `wait` to reach the end of their streams, then
  // stops them wherever they are and joins them. Lines not taken are lost.
  void finish(std::chrono::milliseconds wait);

 private:
  void read_stream(int fd);
  void push(std::string line);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  std::size_t open_ = 0;
  std::atomic<bool> abandon_{false};
  std::vector<std::thread> readers_;
};

}  // namespace velmor::code
