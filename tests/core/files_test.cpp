/*
 * Tests the file helpers: write_file_atomic, which replaces a file as a whole through a temporary
 * file, read_file, and FileLock, a lock file that serialises read-modify-write cycles across
 * processes. The checks cover creating parents, leftover temporaries, permissions, error messages,
 * readers racing a writer, and forked children sharing a counter.
 */
#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace velmor::core {
namespace {

// Writing twice proves that an existing file is replaced. The directory scan afterwards shows that
// no temporary was left beside it.
TEST(Files, AtomicWriteCreatesParentsAndLeavesNoTemporary) {
  velmor::testing::TempDir dir;
  auto path = dir / "a" / "b" / "list.json";
  ASSERT_TRUE(write_file_atomic(path, "[1]"));
  ASSERT_TRUE(write_file_atomic(path, "[1,2]"));
  EXPECT_EQ(read_file(path).value(), "[1,2]");
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(dir / "a" / "b")) {
    EXPECT_EQ(entry.path().filename(), "list.json");
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(Files, OwnerOnlyFilesAre0600EvenOverAnOldTemporary) {
  velmor::testing::TempDir dir;
  auto path = dir / ".env";
  // A world-readable leftover temporary must not lend its mode to a secret.
  ASSERT_TRUE(write_file_atomic(dir / ".env.tmp.keep", "x"));
  // The leftover temporary is made by copying and then set to 0644, so a writer that reused the
  // existing temporary's mode would leave a 0644 secret.
  fs::copy_file(dir / ".env.tmp.keep", dir / ".env.tmp");
  ::chmod((dir / ".env.tmp").c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(path, "KEY=v\n", FileAccess::OwnerOnly));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Files, ErrorsNameThePath) {
  velmor::testing::TempDir dir;
  auto missing = read_file(dir / "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("nope.json"), std::string::npos);
  ASSERT_TRUE(write_file_atomic(dir / "file", "x"));
  auto under_file = write_file_atomic(dir / "file" / "child", "y");
  ASSERT_FALSE(under_file);
  // rfind(..., 0) == 0 checks that the message starts with the verb and the full path. The write
  // fails because its parent is a regular file, not a directory.
  EXPECT_EQ(under_file.error().message().rfind("write " + (dir / "file" / "child").string(), 0), 0u);
}

// Alternating 200000-byte contents would make a partial write show up as a mix, so every read must
// equal one of the two exactly. The cap of 10000 reads keeps the loop bounded.
TEST(Files, ReadersNeverSeeATornFile) {
  velmor::testing::TempDir dir;
  auto path = dir / "big.json";
  std::string a(200000, 'a'), b(200000, 'b');
  ASSERT_TRUE(write_file_atomic(path, a));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 50; ++i) (void)write_file_atomic(path, i % 2 ? a : b);
    done = true;
  });
  int reads = 0;
  while (!done && reads < 10000) {
    auto text = read_file(path);
    ASSERT_TRUE(text);
    ASSERT_TRUE(*text == a || *text == b) << "torn read of " << text->size() << " bytes";
    ++reads;
  }
  writer.join();
}

// Several processes each incrementing a counter file under the lock: a lost
// update or a torn temporary shows as a final count below the total.
TEST(Files, LockedReadModifyWriteAcrossProcessesLosesNothing) {
  velmor::testing::TempDir dir;
  auto path = dir / "counter";
  auto lock = dir / ".lock";
  ASSERT_TRUE(write_file_atomic(path, "0"));
  constexpr int kProcesses = 4, kIncrements = 50;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // held lives for one iteration, so the lock is released after each increment. The distinct
      // exit codes tell which step failed.
      for (int i = 0; i < kIncrements; ++i) {
        auto held = FileLock::acquire(lock);
        if (!held) ::_exit(2);
        auto text = read_file(path);
        if (!text || text->empty()) ::_exit(3);
        if (!write_file_atomic(path, std::to_string(std::stoi(*text) + 1))) ::_exit(4);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  // Four processes times 50 increments must leave exactly 200.
  EXPECT_EQ(read_file(path).value(), std::to_string(kProcesses * kIncrements));
}

// The inner scope releases the lock, yet the lock file remains with mode 0600 and with its missing
// parent created.
TEST(Files, LockFileIsCreatedOwnerOnlyAndErrorsNameIt) {
  velmor::testing::TempDir dir;
  {
    auto held = FileLock::acquire(dir / "sub" / ".lock");
    ASSERT_TRUE(held);
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "sub" / ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(write_file_atomic(dir / "file", "x"));
  auto under_file = FileLock::acquire(dir / "file" / ".lock");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message().rfind("lock " + (dir / "file" / ".lock").string(), 0), 0u);
}

}  // namespace
}  // namespace velmor::core
