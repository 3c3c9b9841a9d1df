// Several processes learning into one home at once: the terminal's jobs
// and the app's share the mind's files, so their writes must not lose each
// other's entries, and a reader must never catch a file empty or torn.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <set>
#include <thread>

#include "core/files.h"
#include "mind_fixture.h"

namespace velmor::mind {
namespace {

using testing::MindTest;
using testing::memory;
using testing::procedure;

constexpr int kProcesses = 4;
constexpr int kJobs = 20;

// A word no other job's texts share, so similar-entry merging never joins
// two jobs' memories or procedures.
std::string word(int process, int job) {
  return fmt::format("zq{}{}{}", char('a' + process), char('a' + job / 26), char('a' + job % 26));
}

// One process's learning jobs: a memory, a procedure, a run of the shared
// procedure and a journal entry each. Returns the number of failed calls.
int learn(const Mind& mind, int process) {
  int failures = 0;
  for (int job = 0; job < kJobs; ++job) {
    const std::string w = word(process, job);
    Reflection r;
    r.memories = {{"fact", fmt::format("The person keeps {} crates", w), 0.6}};
    r.procedure = NewProcedure{fmt::format("{} {}x", w, w), fmt::format("{}y", w),
                               {"open the shop", "order " + w}, {}};
    auto absorbed = mind.absorb(r, {});
    if (!absorbed || absorbed->memories.size() != 1 || !absorbed->procedure) ++failures;
    auto run = mind.record_run("p_shared", 10, {}, 0.1);
    if (!run || !*run) ++failures;
    if (!mind.journal_append({"s_" + w, "Job " + w, "browse", "done", {}})) ++failures;
  }
  return failures;
}

TEST_F(MindTest, FourProcessesLearningAtOnceLoseNothing) {
  store(std::vector<Memory>{memory("m_old1", "profile", "Lives in Lisbon"),
                            memory("m_old2", "preference", "Prefers window seats")});
  store(std::vector<Procedure>{procedure("p_shared", "Weekly groceries", "shopping", {"list"})});

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(learn(mind_, p) == 0 ? 0 : 1);
    children.push_back(pid);
  }

  // Poll the files while the writers run: each must always be a whole JSON
  // list, and the lists that only grow must never look shorter.
  int torn = 0, shrank = 0, polls = 0, failed = 0;
  std::size_t last_memories = 0, last_journal = 0;
  std::vector<pid_t> running = children;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!running.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& file : {mind_.memories_file(), mind_.procedures_file()}) {
      auto text = core::read_file(file);
      if (!text || !nlohmann::json::accept(*text) || text->empty()) ++torn;
    }
    const auto memories = mind_.memories().size();
    const auto journal = mind_.journal().size();
    if (memories < last_memories || journal < last_journal) ++shrank;
    last_memories = std::max(last_memories, memories);
    last_journal = std::max(last_journal, journal);
    ++polls;
    std::erase_if(running, [&](pid_t pid) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) != pid) return false;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
      return true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(running.empty()) << "writers still running at the deadline";
  EXPECT_EQ(failed, 0);
  EXPECT_GT(polls, 10);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(shrank, 0);

  constexpr std::size_t kAll = kProcesses * kJobs;
  const auto memories = mind_.memories();
  EXPECT_EQ(memories.size(), kAll + 2);
  std::set<std::string> texts;
  for (const auto& m : memories) texts.insert(m.text);
  EXPECT_TRUE(texts.contains("Lives in Lisbon"));
  EXPECT_TRUE(texts.contains("Prefers window seats"));
  const auto procedures = this->procedures();
  ASSERT_EQ(procedures.size(), kAll + 1);
  EXPECT_EQ(procedures.front().id, "p_shared");
  EXPECT_EQ(procedures.front().runs.size(), 50u);  // 80 runs, the newest 50 kept
  EXPECT_EQ(mind_.journal().size(), kAll);

  // What the mind knows about the person is the person's alone.
  for (const auto& file : {mind_.memories_file(), mind_.procedures_file(), mind_.journal_file()}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

}  // namespace
}  // namespace velmor::mind
