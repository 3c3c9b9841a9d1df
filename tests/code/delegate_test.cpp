/*
 * Runs delegate_run against fake agent programs in a throwaway GitRepo. The tests check each
 * agent's command line, working directory and environment, and where the summary comes from. They
 * also check how output lines are streamed, trimmed and kept. Failing, hanging and stopped agents
 * are covered too: in each case the work stays committed on the agent's branch and no velmor
 * branch reaches the remote.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "code/code.h"
#include "support/git_repo.h"
#include "support/process_group.h"

namespace velmor::code {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using velmor::testing::GitRepo;

// A known_coders entry, or otherwise one built from the id alone and not marked installed.
Coder coder(const std::string& id) {
  for (auto c : known_coders())
    if (c.id == id) return c;
  return {id, id, "", false};
}

class DelegateRun : public ::testing::Test {
 protected:
  // Each streamed output line is appended to notes.
  Result<CoderResult> run(const std::string& id, const std::string& task, Limits limits = {}) {
    return delegate_run(coder(id), repo, task, [this](const std::string& line) { notes.push_back(line); }, limits);
  }
  GitRepo g;
  Repo repo{"shop", g.work().string(), "make test", "Uses plain HTML."};
  std::vector<std::string> notes;
};

// The prompt is the instructions, the test command, the repo's notes and then the task. codex
// alone runs outside the repository and is pointed at it with -C.
TEST_F(DelegateRun, EachAgentGetsItsCommandLineOnAFreshBranch) {
  std::string prompt = std::string(kCoderInstructions) +
                       "\nTests run with: make test. Run them before you finish.\nAbout this repo: Uses plain "
                       "HTML.\n\nTask:\nAdd a footer";
  struct Case {
    std::string id;
    std::vector<std::string> args;  // "{prompt}" and "{file}" stand for the prompt and message file
    bool in_repo;
  } cases[] = {
      {"codex",
       {"exec", "--full-auto", "--sandbox", "workspace-write", "--skip-git-repo-check", "-C", repo.path,
        "--output-last-message", "{file}", "{prompt}"},
       false},
      {"claude", {"-p", "{prompt}", "--permission-mode", "acceptEdits", "--output-format", "text"}, true},
      {"gemini", {"-p", "{prompt}", "--yolo"}, true},
      {"aider", {"--yes-always", "--no-auto-commits", "--message", "{prompt}"}, true},
      {"opencode", {"run", "{prompt}"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    g.git("checkout -q main");
    // Acts on the work tree as a real agent would: edits a file in the
    // repository (codex is told where it is with -C).
    g.fake_program(c.id, "cd " + repo.path + " && echo '<footer/>' >> README.md\necho 'I added a footer.'");
    auto result = run(c.id, "Add a footer");
    ASSERT_TRUE(result) << result.error().to_string();
    auto calls = g.calls(c.id);
    ASSERT_EQ(calls.size(), 1u);
    auto args = c.args;
    // The message file's name is random, so it is checked against the pattern and then taken as
    // expected.
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "{prompt}") args[i] = prompt;
      if (args[i] == "{file}") {
        ASSERT_LT(i, calls[0].args.size());
        EXPECT_THAT(calls[0].args[i], ::testing::MatchesRegex(".*/velmor-codex-[0-9a-f]{32}\\.md"));
        args[i] = calls[0].args[i];
      }
    }
    EXPECT_EQ(calls[0].args, args);
    if (c.in_repo) EXPECT_EQ(calls[0].cwd, repo.path);
    else EXPECT_NE(calls[0].cwd, repo.path);
    EXPECT_EQ(calls[0].env["CI"], "1");
    EXPECT_EQ(calls[0].env["NO_COLOR"], "1");
    EXPECT_THAT(calls[0].env["PATH"], StartsWith("/opt/homebrew/bin:/usr/local/bin:" + g.bin().string()));
    EXPECT_EQ(calls[0].stdin_text, "");

    EXPECT_EQ(result->coder, c.id);
    // Every case starts from main with the same task, so codex, run first, gets the plain name and
    // case i gets the suffix -i.
    EXPECT_EQ(result->branch, "velmor/add-a-footer" + std::string(c.id == "codex" ? "" : "-" + std::to_string(&c - cases + 1)));
    EXPECT_TRUE(result->ok);
    EXPECT_EQ(result->summary, "I added a footer.");
    EXPECT_THAT(result->stat, HasSubstr("README.md | 1 +"));
    EXPECT_EQ(g.git("log -1 --format=%s"), "velmor: Add a footer");
    EXPECT_EQ(g.git("status --porcelain"), "");
  }
  // The echoed line reaches notes once for each of the five agents.
  EXPECT_EQ(notes, std::vector<std::string>(5, "I added a footer."));
}

// The script skips arguments until --output-last-message, so $2 is the message file. Its trimmed
// contents become the summary, while the stdout line "working" only reaches notes.
TEST_F(DelegateRun, CodexSummaryComesFromItsMessageFile) {
  g.fake_program("codex",
                 "while [ \"$1\" != --output-last-message ]; do shift; done\n"
                 "printf '  Rewrote the footer.\\n' > \"$2\"\necho working\necho \"$2\" > " +
                     (g.root() / "msgfile").string());
  auto result = run("codex", "footer");
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->summary, "Rewrote the footer.");
  std::ifstream in(g.root() / "msgfile");
  std::string file;
  std::getline(in, file);
  EXPECT_FALSE(std::filesystem::exists(file)) << file;  // removed afterwards
  EXPECT_EQ(notes, std::vector<std::string>{"working"});
}

// Blank lines on stdout and whitespace-only lines on stderr never reach notes, and trailing spaces
// are trimmed. The summary is the last 200 lines, 301 to 500, joined by newlines.
TEST_F(DelegateRun, KeepsTheLastTwoHundredLinesAndSkipsBlankOnes) {
  g.fake_program("claude", "i=1; while [ $i -le 500 ]; do echo \"line $i   \"; echo; echo '   ' >&2; i=$((i+1)); done");
  auto result = run("claude", "talk a lot");
  ASSERT_TRUE(result);
  ASSERT_EQ(notes.size(), 500u);
  EXPECT_EQ(notes.front(), "line 1");
  std::string expected;
  for (int i = 301; i <= 500; ++i) expected += (i == 301 ? "" : "\n") + ("line " + std::to_string(i));
  EXPECT_EQ(result->summary, expected);
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->stat, "");  // nothing changed
}

// Limits here are the run limit and the grace. About 3000 lines of 75 bytes each is far more than
// a pipe holds. Bad bytes become U+FFFD, so notes holds the bad line, 3000 lines and the last
// line: 3002.
TEST_F(DelegateRun, ABadByteDoesNotStopTheReading) {
  // One invalid byte, then far more than a pipe holds: a reader that gave
  // up at the bad byte would leave the agent blocked on a full pipe.
  g.fake_program("claude",
                 "printf 'bad \\377 byte\\n'\n"
                 "i=0; while [ $i -lt 3000 ]; do echo 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx' >&1; i=$((i+1)); done\n"
                 "echo last line");
  auto start = std::chrono::steady_clock::now();
  auto result = run("claude", "bytes", {std::chrono::seconds(20), std::chrono::milliseconds(200)});
  ASSERT_TRUE(result);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_TRUE(result->ok);
  ASSERT_EQ(notes.size(), 3002u);
  EXPECT_EQ(notes.front(), "bad \uFFFD byte");
  EXPECT_EQ(notes.back(), "last line");
}

// A non-zero exit gives ok false, with stderr's line as the summary. Its file is still committed
// on the branch.
TEST_F(DelegateRun, AFailingAgentLeavesItsWorkCommittedAndTheRepoClean) {
  g.fake_program("gemini", "echo half > half.txt\necho 'gave up' >&2\nexit 3");
  auto result = run("gemini", "try something");
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok);
  EXPECT_EQ(result->summary, "gave up");
  EXPECT_THAT(result->stat, HasSubstr("half.txt"));
  EXPECT_EQ(g.git("status --porcelain"), "");
  EXPECT_EQ(g.git("log -1 --format=%s"), "velmor: try something");
  // Nothing left the machine.
  EXPECT_EQ(g.git("branch --list 'velmor/*'", g.remote()), "");
}

// With a one-second limit the summary reads "0 minutes", so the limit is shown in whole minutes.
// kill with signal 0 only tests whether the helper still exists, polled for up to 100 × 20 ms.
TEST_F(DelegateRun, AnAgentPastTheLimitIsStoppedWithItsWholeGroup) {
  // The agent and a helper it started both ignore SIGTERM, and the helper
  // holds the output pipes: only SIGKILL to the whole group ends the run.
  g.fake_program("claude",
                 "echo partial > partial.txt\n"
                 "trap '' TERM\n"
                 "sh -c 'echo $$ > " + (g.root() / "helper.pid").string() + "; while :; do sleep 1; done' &\n"
                 "echo started\n"
                 "while :; do sleep 1; done");
  auto start = std::chrono::steady_clock::now();
  auto result = run("claude", "hang forever", {std::chrono::seconds(1), std::chrono::milliseconds(300)});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_FALSE(result->ok);
  EXPECT_EQ(result->summary,
            "Claude Code ran past 0 minutes and was stopped. Whatever it changed is committed on the branch.");
  EXPECT_THAT(result->stat, HasSubstr("partial.txt"));
  EXPECT_EQ(g.git("log -1 --format=%s"), "velmor: hang forever");
  EXPECT_EQ(notes, std::vector<std::string>{"started"});

  std::ifstream in(g.root() / "helper.pid");
  pid_t helper = 0;
  in >> helper;
  ASSERT_GT(helper, 1);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(helper, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "helper " << helper << " survived";
}

// Gives 0 when the file is missing or holds no number.
pid_t pid_in(const std::filesystem::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

// stop_after raises the stop after 300 ms and records when it did. The run must end within the
// grace plus 1.5 seconds of that, far inside the 30-second limit.
TEST_F(DelegateRun, ThePersonsStopEndsTheAgentAndItsGroupAtOnce) {
  // As hard to stop as an agent gets: it ignores SIGTERM and its helper
  // holds the output pipes. The run limit is far away; only the stop can
  // end it in time.
  g.fake_program("claude",
                 "echo $$ > " + (g.root() / "agent.pid").string() + "\n"
                 "echo partial > partial.txt\n"
                 "trap '' TERM\n"
                 "sh -c 'while :; do sleep 1; done' &\n"
                 "echo started\n"
                 "while :; do sleep 1; done");
  Limits limits{std::chrono::seconds(30), std::chrono::milliseconds(500)};
  std::optional<std::chrono::steady_clock::time_point> raised;
  auto stop = velmor::testing::stop_after(std::chrono::milliseconds(300), raised);
  auto result = delegate_run(coder("claude"), repo, "hang until stopped",
                             [this](const std::string& line) { notes.push_back(line); }, limits, stop);
  auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_TRUE(raised);
  // The grace the group gets, and a little for committing.
  EXPECT_LT(ended - *raised, limits.grace + std::chrono::milliseconds(1500));
  EXPECT_TRUE(result->stopped);
  EXPECT_FALSE(result->ok);
  EXPECT_EQ(result->summary,
            "Claude Code was stopped because the person stopped or paused the job. Whatever it changed is "
            "committed on the branch.");
  EXPECT_EQ(notes, std::vector<std::string>{"started"});

  pid_t agent = pid_in(g.root() / "agent.pid");
  ASSERT_GT(agent, 1);
  EXPECT_TRUE(velmor::testing::group_gone(agent)) << "group " << agent << " survived";
  // What it left is on its branch; the person's tree is clean and nothing
  // left the machine.
  EXPECT_THAT(result->stat, HasSubstr("partial.txt"));
  EXPECT_EQ(g.git("branch --show-current"), "velmor/hang-until-stopped");
  EXPECT_EQ(g.git("log -1 --format=%s"), "velmor: hang until stopped");
  EXPECT_EQ(g.git("status --porcelain"), "");
  EXPECT_EQ(g.git("log -1 --format=%s main"), "initial");
  EXPECT_EQ(g.git("branch --list 'velmor/*'", g.remote()), "");
}

// native has no adapter and fails before any branch exists. A missing program fails only after its
// branch is created. A dirty tree is refused before the agent is ever called.
TEST_F(DelegateRun, FailuresBeforeTheAgentRuns) {
  auto native = run("native", "anything");
  ASSERT_FALSE(native);
  EXPECT_EQ(native.error().to_string(), "computer: no adapter for coder `native`");
  EXPECT_EQ(g.git("branch --list 'velmor/*'"), "");

  auto missing = run("claude", "no agent here");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().to_string(), StartsWith("computer: could not start Claude Code: claude:"));
  EXPECT_EQ(g.git("branch --show-current"), "velmor/no-agent-here");

  g.git("checkout -q main");
  g.fake_program("aider", "echo ran");
  g.write("README.md", "dirty\n");
  auto dirty = run("aider", "on a dirty tree");
  ASSERT_FALSE(dirty);
  EXPECT_THAT(dirty.error().message(), StartsWith("shop has 1 uncommitted change"));
  EXPECT_TRUE(g.calls("aider").empty());
}

}  // namespace
}  // namespace velmor::code
