// Whole-file reads and writes. Stored files are always replaced whole: the
// new content goes to a temporary sibling that is then renamed over the old
// file, so a reader sees the old file or the new one, never a torn one.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velmor::core {

namespace fs = std::filesystem;

// The whole file; errors name the path ("read {path}: {reason}").
Result<std::string> read_file(const fs::path& path);
enum class FileAccess { Normal, OwnerOnly };

// Writes `contents` to a temporary sibling unique to this writer
// ("{path}.tmp.{pid}.{random}"), flushes it and renames it over `path`, so
// two processes writing the same file never truncate each other's temporary.
// Parent directories are created. OwnerOnly files are 0600 from their first
// byte. Errors read "write {path}: {reason}".
Result<void> write_file_atomic(const fs::path& path, std::string_view contents,
                               FileAccess access = FileAccess::Normal);
// An exclusive advisory lock (flock) on a lock file, held until the object
// is destroyed. It serialises read-modify-write cycles across processes;
// threads of one process still need their own mutex around it, since the
// lock is only as fine as the open file it sits on.
class FileLock {
 public:
  // Creates the lock file (0600) and its parents if needed and waits for the
  // lock. Errors read "lock {path}: {reason}".
  static Result<FileLock> acquire(const fs::path& lock_path);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A read-modify-write's hold on a file other threads and processes also
// rewrite: `threads` (a mutex of this process) and then the FileLock on
// `lock_path`, held until destroyed and released in the reverse order.
class WriteHold {
 public:
  // Errors are FileLock::acquire's; the mutex is released again then.
  static Result<WriteHold> acquire(std::mutex& threads, const fs::path& lock_path);

 private:
  WriteHold(std::unique_lock<std::mutex> threads, FileLock processes)
      : threads_(std::move(threads)), processes_(std::move(processes)) {}
  std::unique_lock<std::mutex> threads_;  // declared first: released last
  FileLock processes_;
};

// Sets permissions to owner read and write only (0600).
Result<void> set_owner_only(const fs::path& path);
// Creates `dir` and its parents; "create {dir}: {reason}" on failure.
Result<void> create_dirs(const fs::path& dir);

}  // namespace velmor::core
