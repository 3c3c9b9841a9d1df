// repos.json and coders.json are rewritten by the app and by terminal runs
// on the same home; processes writing at once must keep each other's work.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "code/code.h"
#include "support/temp_dir.h"

namespace velmor::code {
namespace {

constexpr int kProcesses = 3;
constexpr int kRounds = 15;

// Runs `work(process)` in kProcesses children at once; true when every
// child's calls all succeeded.
bool in_processes(const std::function<bool(int)>& work) {
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) ::_exit(work(p) ? 0 : 1);
    children.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : children) {
    int status = 0;
    ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  return ok;
}

TEST(SharedFiles, ProcessesRecordingCoderRunsAtOnceLoseNone) {
  velmor::testing::TempDir dir;
  const auto file = dir.path() / "coders.json";
  ASSERT_TRUE(in_processes([&](int p) {
    const std::string id = p % 2 == 0 ? "codex" : "claude";
    for (int i = 0; i < kRounds; ++i)
      if (!CoderRecord::record(file, id, true, 1)) return false;
    return true;
  }));
  auto stats = CoderRecord::load(file);
  EXPECT_EQ(stats["codex"].runs + stats["claude"].runs, std::uint64_t{kProcesses * kRounds});
  EXPECT_EQ(stats["codex"].seconds + stats["claude"].seconds, std::uint64_t{kProcesses * kRounds});
}

TEST(SharedFiles, ProcessesAddingReposAtOnceKeepEveryOne) {
  velmor::testing::TempDir dir;
  Repos repos(dir.path() / "repos.json");
  ASSERT_TRUE(in_processes([&](int p) {
    for (int i = 0; i < kRounds; ++i)
      if (!repos.upsert({"r" + std::to_string(p) + "_" + std::to_string(i), dir.path().string(), "",
                         ""}))
        return false;
    return true;
  }));
  EXPECT_EQ(repos.list().size(), std::size_t{kProcesses * kRounds});
}

}  // namespace
}  // namespace velmor::code
