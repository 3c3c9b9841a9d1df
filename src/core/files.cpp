/*
 * Reads whole files, writes them through a temporary that is then renamed, and takes locks.
 * FileLock holds a flock through an open descriptor. WriteHold takes a process mutex before that
 * lock, so threads and processes queue in one order.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/random.h"

namespace velmor::core {

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::other("read " + path.string() + ": " + std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(Error::other("read " + path.string() + ": read failed"));
  return ss.str();
}

Result<void> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::other("create " + dir.string() + ": " + ec.message()));
  return {};
}

Result<void> write_file_atomic(const fs::path& path, std::string_view contents,
                               FileAccess access) {
  auto err = [&](const std::string& why) {
    return fail(Error::other("write " + path.string() + ": " + why));
  };
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return err(ec.message());
  }
  fs::path tmp = path;
  // The pid and eight random hex digits keep concurrent writers' temporaries apart, and O_EXCL
  // below refuses to reuse one that already exists.
  tmp += ".tmp." + std::to_string(::getpid()) + "." + random_hex(8);
  mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0644;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return err(std::strerror(errno));
  std::size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      // An interrupted write is retried. A partial write advances done, and the loop writes the
      // rest.
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return err(std::strerror(saved));
    }
    done += static_cast<std::size_t>(n);
  }
  // fsync comes before rename so the renamed file's bytes are on disk. On failure the temporary is
  // removed and the old file is left untouched.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    return err(std::strerror(saved));
  }
  // The temporary sits beside path, so both are on one file system and rename can replace the
  // target in a single step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    return err(std::strerror(saved));
  }
  return {};
}

Result<FileLock> FileLock::acquire(const fs::path& lock_path) {
  auto err = [&](const std::string& why) {
    return fail(Error::other("lock " + lock_path.string() + ": " + why));
  };
  if (lock_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(lock_path.parent_path(), ec);
    if (ec) return err(ec.message());
  }
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return err(std::strerror(errno));
  // Blocks until no other open file holds the lock; an interrupted wait is retried.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int saved = errno;
    ::close(fd);
    return err(std::strerror(saved));
  }
  return FileLock(fd);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Closing the old descriptor releases the lock this object held before it takes over the
    // other's.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Closing the descriptor releases the lock.
FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<WriteHold> WriteHold::acquire(std::mutex& threads, const fs::path& lock_path) {
  // The mutex is taken first. If the file lock fails, held is destroyed on return and the mutex is
  // released.
  std::unique_lock held(threads);
  auto processes = VELMOR_TRY(FileLock::acquire(lock_path));
  return WriteHold(std::move(held), std::move(processes));
}

Result<void> set_owner_only(const fs::path& path) {
  if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0)
    return fail(Error::other("chmod " + path.string() + ": " + std::strerror(errno)));
  return {};
}

}  // namespace velmor::core
