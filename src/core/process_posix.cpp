/*
 * Starts child programs on POSIX with optionally piped standard streams and tracks them until they
 * end. find_program resolves a bare name against a colon-separated search list. spawn builds argv
 * and the environment before forking; the child then reports a failed chdir or execve as an errno
 * over a close-on-exec report pipe, and end-of-file on that pipe means the exec succeeded. A
 * Process owns the child's pid and the parent's pipe ends, caches the exit status once reaped, and
 * stops the child's process group when destroyed or move-assigned over. run_capture drains stdout
 * and stderr together with poll until both close, a timeout passes or a stop callback asks, then
 * stops the group if needed and reaps the child.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/environment.h"
#include "core/process.h"

namespace velmor::core {
namespace {

// How often a capture asks whether to stop.
constexpr std::chrono::milliseconds kStopCheck{200};

// Pipes are created and the child forked under one lock so that a child
// started on another thread never inherits this child's pipe ends (macOS
// has no pipe2 with O_CLOEXEC).
std::mutex g_spawn_lock;

// Both ends are marked close-on-exec so that only the descriptors the child dup2s onto 0, 1 and 2
// survive execve. When pipe fails, the fcntl calls are skipped, so the caller still sees pipe's
// errno.
bool make_pipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

// Resets the variable to -1, so a second call on the same descriptor, as cleanup and the
// destructor may make, closes nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A raw status that is neither a normal exit nor a signal death leaves both fields as ExitStatus
// default-constructs them.
ExitStatus decode_status(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  }
  return s;
}

}  // namespace

// A name containing a slash is checked as given and not searched. Otherwise each colon-separated
// entry is tried in order, and an empty entry stands for the current directory: with
// "/usr/bin::/bin" the middle entry checks ./name, and an empty list checks only ./name. The loop
// runs while start <= size so that a trailing colon still yields a final empty entry; after the
// last entry start becomes size + 1. A candidate must be executable and not a directory.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::string_view path_env) {
  if (name.find('/') != std::string_view::npos) {
    if (::access(std::string(name).c_str(), X_OK) == 0) return std::filesystem::path(name);
    return std::nullopt;
  }
  std::size_t start = 0;
  while (start <= path_env.size()) {
    auto end = path_env.find(':', start);
    if (end == std::string_view::npos) end = path_env.size();
    std::string_view dir = path_env.substr(start, end - start);
    std::filesystem::path candidate =
        std::filesystem::path(dir.empty() ? std::string_view(".") : dir) / std::string(name);
    std::error_code ec;
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate, ec))
      return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// On success the returned Process holds the parent's pipe ends only for streams set to Pipe; the
// others stay -1.
Result<Process> Process::spawn(const ProcessSpec& spec) {
  // A child that dies while we write to it must give an error, not end us.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  // Removals are applied before settings, so a key that is both removed and set ends up set.
  auto env = spec.env_start == EnvStart::Parent ? environment_snapshot()
                                                 : std::map<std::string, std::string>{};
  for (const auto& name : spec.env_remove) env.erase(name);
  for (const auto& [k, v] : spec.env_set) env[k] = v;

  // PATH is taken from the child's environment, not this process's; without one, a fixed default
  // list is searched.
  std::string path_env = env.count("PATH") ? env["PATH"] : "/usr/bin:/bin";
  auto resolved = find_program(spec.program, path_env);
  // An unresolvable program is reported before any pipe is made or fork happens.
  if (!resolved)
    return fail(Error::other(spec.program + ": No such file or directory (os error 2)"));

  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls are allowed.
  std::string exe = resolved->string();
  std::vector<std::string> argv_store;
  // argv[0] is the program name as given, not the resolved path.
  argv_store.push_back(spec.program);
  argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  // execve needs both arrays null-terminated. The char* pointers stay valid because argv_store and
  // env_store are not changed after they are taken.
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  // An empty cwd means the child keeps the parent's working directory.
  std::string cwd = spec.cwd ? spec.cwd->string() : std::string();

  // Held until spawn returns: across pipe creation, fork and the blocking read of the report pipe.
  std::lock_guard<std::mutex> lock(g_spawn_lock);
  // -1 marks an end that was never made, so cleanup can close all four pairs whichever of them
  // were created.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* p : {in, out, err, report}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  // Short-circuit evaluation stops at the first failing pipe, and errno is saved before cleanup's
  // close calls can change it.
  if ((spec.stdin_mode == Stdio::Pipe && !make_pipe(in)) ||
      (spec.stdout_mode == Stdio::Pipe && !make_pipe(out)) ||
      (spec.stderr_mode == Stdio::Pipe && !make_pipe(err)) || !make_pipe(report)) {
    int saved = errno;
    cleanup();
    return fail(Error::other(spec.program + ": " + std::strerror(saved)));
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    int saved = errno;
    cleanup();
    return fail(Error::other(spec.program + ": " + std::strerror(saved)));
  }
  // Child branch. The child leads a new process group, so stop_group's kill on the negative pid
  // reaches it and whatever it starts inside that group.
  if (pid == 0) {
    ::setpgid(0, 0);
    // Signal dispositions and the mask survive exec: the parent blocks
    // SIGINT for its interrupt thread and ignores SIGPIPE.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    // A stream set to neither Pipe nor Null is inherited from the parent unchanged; if /dev/null
    // cannot be opened, the inherited descriptor also stays.
    auto to_null = [](int target, int flags) {
      int fd = ::open("/dev/null", flags);
      if (fd >= 0) {
        ::dup2(fd, target);
        ::close(fd);
      }
    };
    // dup2 clears close-on-exec on the new descriptor, so 0, 1 and 2 outlive execve while the
    // original pipe ends close at exec.
    if (spec.stdin_mode == Stdio::Pipe) ::dup2(in[0], 0);
    else if (spec.stdin_mode == Stdio::Null) to_null(0, O_RDONLY);
    if (spec.stdout_mode == Stdio::Pipe) ::dup2(out[1], 1);
    else if (spec.stdout_mode == Stdio::Null) to_null(1, O_WRONLY);
    if (spec.stderr_mode == Stdio::Pipe) ::dup2(err[1], 2);
    else if (spec.stderr_mode == Stdio::Null) to_null(2, O_WRONLY);
    // A failed chdir is reported the same way as a failed exec: the errno goes into the report
    // pipe and the child ends with 127.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(exe.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the atexit handlers and stdio buffers copied
    // from the parent.
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  // Also set the group from the parent so that a stop sent right after
  // spawn cannot miss the child.
  ::setpgid(pid, pid);
  // Closing the parent's copy of the report write end is what lets the read below see end-of-file
  // once execve succeeds and closes the child's copy.
  close_fd(report[1]);
  // With the child's ends closed here, the parent's reads see end-of-file when the child exits,
  // and the child sees end-of-file on stdin after close_stdin.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  int child_errno = 0;
  ssize_t n;
  // Blocks until the child either writes an errno or execs; EINTR restarts the read.
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close_fd(report[0]);
  // A full int means the child failed before running the program. It is reaped so that no zombie
  // remains, and the parent's pipe ends are closed. A zero or short read is treated as a
  // successful start.
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int raw;
    ::waitpid(pid, &raw, 0);
    close_fd(in[1]);
    close_fd(out[0]);
    close_fd(err[0]);
    return fail(Error::other(spec.program + ": " + std::strerror(child_errno)));
  }

  // From here the returned Process is responsible for closing these descriptors and for stopping
  // and reaping the child.
  Process p;
  p.pid_ = pid;
  p.stdin_fd_ = in[1];
  p.stdout_fd_ = out[0];
  p.stderr_fd_ = err[0];
  return p;
}

// The source is left with pid -1 and no descriptors, so its destructor neither signals nor closes
// anything the new object now owns.
Process::Process(Process&& o) noexcept
    : pid_(o.pid_),
      stdin_fd_(o.stdin_fd_),
      stdout_fd_(o.stdout_fd_),
      stderr_fd_(o.stderr_fd_),
      status_(o.status_) {
  o.pid_ = -1;
  o.stdin_fd_ = o.stdout_fd_ = o.stderr_fd_ = -1;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // The child this object held is stopped and its descriptors closed before the other's are
    // taken over, so nothing the old value owned is dropped unclosed.
    if (running()) stop_group();
    close_fds();
    pid_ = o.pid_;
    stdin_fd_ = o.stdin_fd_;
    stdout_fd_ = o.stdout_fd_;
    stderr_fd_ = o.stderr_fd_;
    status_ = o.status_;
    o.pid_ = -1;
    o.stdin_fd_ = o.stdout_fd_ = o.stderr_fd_ = -1;
  }
  return *this;
}

// When running() reports the child alive, its whole group is stopped with stop_group's default
// grace and reaped.
Process::~Process() {
  if (running()) stop_group();
  close_fds();
}

void Process::close_fds() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

// Loops because write may accept fewer bytes than asked. A child that has closed its input yields
// EPIPE here as an error instead of a SIGPIPE, since spawn ignores that signal.
Result<void> Process::write_stdin(std::string_view bytes) {
  if (stdin_fd_ < 0) return fail(Error::other("standard input is closed"));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(stdin_fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::other(std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// After this the child reads end-of-file on its input, and later write_stdin calls fail.
void Process::close_stdin() { close_fd(stdin_fd_); }

// Hands the descriptor to the caller, who must close it; this Process will no longer read or close
// it.
int Process::release_stdout() {
  int fd = stdout_fd_;
  stdout_fd_ = -1;
  return fd;
}

// Non-blocking reap. A cached status is returned without another waitpid, because after the first
// reap the pid may belong to another process. When waitpid returns 0 or fails, nothing is cached
// and nullopt is returned.
std::optional<ExitStatus> Process::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  int raw;
  pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) status_ = decode_status(raw);
  return status_;
}

// Blocks until the child ends. Any waitpid failure other than EINTR caches a default-constructed
// ExitStatus, so later calls return it without waiting.
ExitStatus Process::wait() {
  if (status_ || pid_ <= 0) return status_.value_or(ExitStatus{});
  int raw;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? decode_status(raw) : ExitStatus{};
  return *status_;
}

// SIGTERM goes to the whole group first, and the loop then checks every 10 ms, for up to grace,
// whether the leader has exited. SIGKILL follows in either case, reaching any group members still
// alive after the leader ended. The final blocking wait reaps the leader if the loop did not.
void Process::stop_group(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  // Always the kill(2) call on the negative pid: never the external kill
  // program, which some procps versions misread as "every process".
  ::kill(-pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (!try_wait() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(-pid_, SIGKILL);
  if (!status_) wait();
}

// Stdin is forced to /dev/null so that the child cannot wait on input, and both outputs are piped;
// the caller's settings for these three streams are overwritten.
Result<CapturedRun> run_capture(ProcessSpec spec, std::chrono::milliseconds timeout,
                                std::chrono::milliseconds grace, const std::function<bool()>& stop) {
  spec.stdin_mode = Stdio::Null;
  spec.stdout_mode = Stdio::Pipe;
  spec.stderr_mode = Stdio::Pipe;
  auto proc = VELMOR_TRY(Process::spawn(spec));
  CapturedRun run;
  // Index 0 is stdout and 1 is stderr throughout, so fds, sinks and open line up, and which maps a
  // pollfd slot back to that index.
  int fds[2] = {proc.stdout_fd(), proc.stderr_fd()};
  std::string* sinks[2] = {&run.out, &run.err};
  bool open[2] = {true, true};
  // The timeout is counted from after spawn returns.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[8192];
  while (open[0] || open[1]) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Checked at the start of each round, so a child that keeps writing cannot run past the
    // deadline. For example, with a 5000 ms timeout and no stop callback, poll waits at most the
    // remaining time, and the first round starting after 5000 ms sets timed_out.
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    if (stop && stop()) {
      run.stopped = true;
      break;
    }
    // Short waits while someone may ask to stop, so a person's Stop is
    // acted on within a fraction of a second.
    if (stop) left = std::min(left, kStopCheck);
    pollfd pfd[2];
    nfds_t count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i)
      if (open[i]) {
        pfd[count] = {fds[i], POLLIN, 0};
        which[count++] = i;
      }
    int r = ::poll(pfd, count, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A poll timeout with nothing ready, or a poll error, just starts a new round that checks the
    // deadline and stop again.
    if (r <= 0) continue;
    for (nfds_t k = 0; k < count; ++k) {
      // POLLHUP and POLLERR are read too, so that end-of-file or an error is seen and the stream
      // is marked closed.
      if (!(pfd[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // At most 8192 bytes per stream per round; any remaining bytes are picked up on a later
      // poll.
      ssize_t n = ::read(pfd[k].fd, buf, sizeof buf);
      // A read error other than EINTR closes the stream just as end-of-file does.
      if (n > 0)
        sinks[which[k]]->append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR)
        open[which[k]] = false;
    }
  }
  // When both streams reach end-of-file the child is not signalled, and wait below blocks until it
  // exits.
  if (run.timed_out || run.stopped) proc.stop_group(grace);
  run.status = proc.wait();
  return run;
}

}  // namespace velmor::core
