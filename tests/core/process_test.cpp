/*
 * Tests the process layer. Process::spawn starts a program from a ProcessSpec with piped or null
 * standard streams, its own working directory and its own environment. run_capture runs one to the
 * end, collecting its output, its exit status and whether it timed out or was stopped. Other tests
 * cover stop_group, which ends the child together with the processes it started, the destructor,
 * and find_program's search of a given path.
 */
#include "core/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "core/files.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace velmor::core {
namespace {

using namespace std::chrono_literals;

// Live and not a zombie: an orphan killed here may wait a while for init
// to reap it, and kill(pid, 0) still answers for a zombie.
bool alive(pid_t pid) {
  // kill with signal 0 only probes whether the pid exists. ps then prints the state column, where
  // Z marks a zombie, and an empty answer means ps no longer sees the pid.
  if (::kill(pid, 0) != 0) return false;
  auto ps = run_capture({.program = "ps", .args = {"-o", "stat=", "-p", std::to_string(pid)}},
                        std::chrono::seconds(5));
  return ps && !ps->out.empty() && ps->out.find('Z') == std::string::npos;
}

TEST(Process, CapturesOutputExitCodeAndWorkingDirectory) {
  velmor::testing::TempDir dir;
  // pwd prints the child's working directory, so stdout shows that cwd was applied, while stderr
  // is captured apart.
  ProcessSpec spec{.program = "sh", .args = {"-c", "pwd; echo oops >&2; exit 3"}, .cwd = dir.path()};
  auto run = run_capture(spec, 10s);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status.code, 3);
  EXPECT_EQ(run->out, dir.path().string() + "\n");
  EXPECT_EQ(run->err, "oops\n");
}

TEST(Process, EnvironmentAdditionsAndRemovals) {
  velmor::testing::EnvGuard env;
  env.set("VELMOR_TEST_SECRET", "hunter2");
  env.set("VELMOR_TEST_KEEP", "kept");
  // ${VAR-unset} prints "unset" only when the variable is absent from the child's environment, not
  // merely empty, so the removal can be seen.
  ProcessSpec spec{.program = "sh",
                   .args = {"-c", "echo \"${VELMOR_TEST_SECRET-unset} $VELMOR_TEST_KEEP $ADDED\""},
                   .env_set = {{"ADDED", "yes"}},
                   .env_remove = {"VELMOR_TEST_SECRET"}};
  auto run = run_capture(spec, 10s);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "unset kept yes\n");
}

TEST(Process, AnEmptyStartPassesOnlyWhatIsSet) {
  velmor::testing::EnvGuard env;
  env.set("VELMOR_TEST_SECRET", "hunter2");
  // With an empty start, only env_set reaches the child, so HOME is missing as well.
  ProcessSpec spec{.program = "/bin/sh",
                   .args = {"-c", "echo \"${VELMOR_TEST_SECRET-unset} ${HOME-nohome} $ADDED\""},
                   .env_start = EnvStart::Empty,
                   .env_set = {{"ADDED", "yes"}}};
  auto run = run_capture(spec, 10s);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "unset nohome yes\n");
}

TEST(Process, PipesStandardInputAndOutput) {
  ProcessSpec spec{.program = "cat"};
  auto proc = Process::spawn(spec);
  ASSERT_TRUE(proc);
  ASSERT_TRUE(proc->write_stdin("ping\n"));
  // Closing stdin sends end of file, so cat exits and wait reports success.
  proc->close_stdin();
  char buf[16] = {};
  ssize_t n = ::read(proc->stdout_fd(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "ping\n");
  EXPECT_TRUE(proc->wait().success());
}

TEST(Process, MissingProgramIsAnError) {
  auto proc = Process::spawn({.program = "velmor-no-such-program"});
  ASSERT_FALSE(proc);
  EXPECT_NE(proc.error().message().find("velmor-no-such-program"), std::string::npos);
  // A file that exists but is not executable fails to spawn as well.
  auto not_exec = Process::spawn({.program = "/etc/hostname"});
  EXPECT_FALSE(not_exec);
}

TEST(Process, StopGroupEndsGrandchildrenAndSparesOthers) {
  velmor::testing::TempDir dir;
  auto pidfile = dir / "grandchild.pid";
  // The child ignores SIGTERM and starts a grandchild in its own group, as
  // npx starting a browser would.
  ProcessSpec spec{.program = "sh",
                   .args = {"-c", "trap '' TERM; sleep 300 & echo $! > " + pidfile.string() + "; wait"},
                   .stdin_mode = Stdio::Null,
                   .stdout_mode = Stdio::Null};
  auto proc = Process::spawn(spec);
  ASSERT_TRUE(proc);
  auto sibling = Process::spawn({.program = "sleep", .args = {"300"}, .stdin_mode = Stdio::Null,
                                 .stdout_mode = Stdio::Null});
  ASSERT_TRUE(sibling);
  // Polls for up to two seconds for the pid file, then waits a little longer so that the echo has
  // finished writing it.
  for (int i = 0; i < 200 && !fs::exists(pidfile); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  pid_t grandchild = std::stoi(read_file(pidfile).value());
  ASSERT_TRUE(alive(grandchild));

  // The shell ignores SIGTERM, and the backgrounded sleep inherits that setting, so both end only
  // if stop_group goes beyond SIGTERM after the 200 ms wait. The sibling, spawned separately, must
  // keep running.
  proc->stop_group(200ms);
  EXPECT_FALSE(proc->running());
  // The grandchild may linger briefly as a zombie before it is reaped, and alive() counts that as
  // gone, so this polls for up to a second.
  for (int i = 0; i < 100 && alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(grandchild));
  EXPECT_TRUE(alive(sibling->pid()));
  // A false try_wait means the sibling has not exited; stop_group then ends it.
  EXPECT_FALSE(sibling->try_wait());
  sibling->stop_group(100ms);
}

TEST(Process, DestroyingARunningProcessStopsIt) {
  pid_t pid;
  {
    // Leaving the scope destroys proc while sleep is still running; the pid is kept so it can be
    // checked afterwards.
    auto proc = Process::spawn({.program = "sleep", .args = {"300"}});
    ASSERT_TRUE(proc);
    pid = proc->pid();
  }
  EXPECT_FALSE(alive(pid));
}

TEST(Process, RunCaptureStopsAtTheTimeout) {
  auto started = std::chrono::steady_clock::now();
  // The 200 ms timeout cuts short a 30 s sleep, and the run still succeeds, with timed_out set
  // rather than an error.
  auto run = run_capture({.program = "sleep", .args = {"30"}}, 200ms);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(Process, RunCaptureStopsWhenAskedAndOnlyThen) {
  // Asked a few times a second: the third question says stop.
  int asked = 0;
  auto started = std::chrono::steady_clock::now();
  // The third argument is how often the stop callback is asked. It returns true on its third call,
  // after which the child is ended with SIGTERM and the output so far is kept.
  auto stopped = run_capture({.program = "sh", .args = {"-c", "echo begun; exec sleep 30"}}, 30s, 200ms,
                             [&] { return ++asked >= 3; });
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->stopped);
  EXPECT_FALSE(stopped->timed_out);
  EXPECT_EQ(stopped->out, "begun\n");
  EXPECT_EQ(stopped->status.signal, SIGTERM);
  EXPECT_EQ(asked, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // A child that ends on its own is not reported as stopped, and its
  // output is whole.
  auto ran = run_capture({.program = "sh", .args = {"-c", "sleep 0.3; echo done"}}, 30s, 200ms,
                         [] { return false; });
  ASSERT_TRUE(ran);
  EXPECT_FALSE(ran->stopped);
  EXPECT_EQ(ran->out, "done\n");
  EXPECT_TRUE(ran->status.success());
}

TEST(Process, FindsProgramsOnAGivenPath) {
  velmor::testing::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "tool", "#!/bin/sh\n"));
  // The file is found only once it is executable, and a path entry for a missing directory is
  // skipped.
  EXPECT_FALSE(find_program("tool", dir.path().string()));  // not executable
  ::chmod((dir / "tool").c_str(), 0755);
  EXPECT_EQ(find_program("tool", "/nonexistent:" + dir.path().string()), dir / "tool");
}

}  // namespace
}  // namespace velmor::core
