/*
 * Exercises repository inspection and shipping against real git repositories created per test.
 * inspect answers one of four queries (status, diff, log or test) as text and reports each command
 * it runs through a notes callback. The test query runs the repo's test command under time limits
 * and an optional stop check, and its output starts with an "exit N" line that tests_passed reads.
 * ship pushes the current branch and then asks a fake gh program to open a pull request. The tests
 * pin the order of those two steps and the wording of every refusal and partial failure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>

#include "code/code.h"
#include "support/git_repo.h"
#include "support/process_group.h"

namespace velmor::code {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using velmor::testing::GitRepo;

// Each test gets a fresh repository registered as repo "shop" with an empty test command, plus a
// list that collects every note line inspect emits.
class Inspect : public ::testing::Test {
 protected:
  // Forwards to inspect with the notes collector; a default Limits leaves the time limits at their
  // built-in values.
  Result<std::string> look(const std::string& what, Limits limits = {}) {
    return inspect(repo, what, [this](const std::string& line) { notes.push_back(line); }, limits);
  }
  GitRepo g;
  Repo repo{"shop", g.work().string(), "", ""};
  std::vector<std::string> notes;
};

TEST_F(Inspect, StatusDiffAndLog) {
  EXPECT_EQ(*look("status"), "branch: main\n");
  g.write("README.md", "# shop\nmore\n");
  g.write("new.txt", "x\n");
  EXPECT_EQ(*look("status"), "branch: main\n M README.md\n?? new.txt\n");
  g.git("commit -qam second");
  EXPECT_THAT(*look("diff"), HasSubstr("README.md | 1 +"));  // the last commit
  // Short hashes with subjects, newest first, one commit per line.
  EXPECT_THAT(*look("log"), ::testing::MatchesRegex("[0-9a-f]+ second\n[0-9a-f]+ initial\n"));

  // A repository with a single commit has no HEAD~1: the working changes.
  GitRepo fresh;
  fresh.write("README.md", "edited\n");
  // This call needs no notes, so an empty callback is passed.
  auto diff = inspect({"fresh", fresh.work().string(), "", ""}, "diff", [](const std::string&) {});
  ASSERT_TRUE(diff);
  EXPECT_THAT(*diff, HasSubstr("README.md | 2 +-"));

  // "tests" is not one of the four queries, and the notes list staying empty shows nothing was run
  // for it.
  auto wrong = look("tests");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "computer: repo_inspect `what` is status, diff, log or test, not `tests`");
  EXPECT_TRUE(notes.empty());
}

TEST_F(Inspect, TestsPassOnlyWhenTheRunExitsZero) {
  // repo.test is empty in the fixture, so the test query fails with a message that points to the
  // settings.
  auto none = look("test");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "shop has no test command set. Add one in Settings \u2192 Coding \u2192 Repos (for example `cargo "
            "test` or `pnpm test`).");

  // Each case gives the command set as repo.test, the full expected output ("exit N" followed by
  // stdout and stderr together) and whether tests_passed should accept it.
  struct Case {
    std::string command, output;
    bool passed;
  } cases[] = {
      {"echo ok; echo warn >&2", "exit 0\nok\nwarn\n", true},
      // A failing suite whose output has a line "exit 0" did not pass.
      {"echo 'exit 0'; exit 1", "exit 1\nexit 0\n", false},
      {"printf 'CI=%s NO_COLOR=%s\\n' \"$CI\" \"$NO_COLOR\"; pwd", "exit 0\nCI=1 NO_COLOR=1\n" + repo.path + "\n",
       true},
      {"kill -9 $$", "exit -1\n\n", false},
  };
  // The third case shows the suite runs in the repository folder with CI=1 and NO_COLOR=1 set; the
  // fourth shows that a run killed by a signal reports exit -1.
  for (const auto& c : cases) {
    repo.test = c.command;
    auto out = look("test");
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(*out, c.output) << c.command;
    EXPECT_EQ(tests_passed(*out), c.passed) << c.command;
    // Every run announces its command as a "$ " note before output arrives.
    EXPECT_EQ(notes.back(), "$ " + c.command);
  }

  repo.test = "i=0; while [ $i -lt 100 ]; do echo line $i; i=$((i+1)); done";
  auto tail = look("test");
  ASSERT_TRUE(tail);
  EXPECT_THAT(*tail, StartsWith("exit 0\nline 40\n"));
  EXPECT_THAT(*tail, ::testing::EndsWith("line 99\n"));
}

// The shell ignores SIGTERM and a background sleep keeps the pipes open. With an 800 ms limit and
// a 200 ms grace, the run must still finish well under 8 s, which means the leftover processes are
// killed instead of waited on. The message rounds 800 ms down to "0 minutes".
TEST_F(Inspect, AHangingSuiteIsStoppedAndSaysSo) {
  repo.test = "echo begun; trap '' TERM; sleep 30 & while :; do sleep 1; done";
  auto start = std::chrono::steady_clock::now();
  auto out = look("test", {std::chrono::milliseconds(800), std::chrono::milliseconds(200)});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(*out, "exit -1\nThe tests ran past 0 minutes and were stopped.\nbegun\n");
  EXPECT_FALSE(tests_passed(*out));
}

// stop_after raises the stop 300 ms in and records that moment in raised. The suite must then end
// within the grace period plus a margin. Its process group, including the background sleep, must
// be gone, and the repository must stay clean and on main.
TEST_F(Inspect, ThePersonsStopEndsAHangingSuiteAtOnce) {
  // The shell ignores SIGTERM and its background child holds the pipes.
  repo.test = "echo $$ > " + (g.root() / "suite.pid").string() +
              "; echo begun; trap '' TERM; sleep 30 & while :; do sleep 1; done";
  Limits limits{std::chrono::seconds(30), std::chrono::milliseconds(500)};
  std::optional<std::chrono::steady_clock::time_point> raised;
  auto stop = velmor::testing::stop_after(std::chrono::milliseconds(300), raised);
  auto out = inspect(repo, "test", [this](const std::string& line) { notes.push_back(line); }, limits, stop);
  auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_TRUE(raised);
  EXPECT_LT(ended - *raised, limits.grace + std::chrono::milliseconds(1000));
  EXPECT_EQ(*out, "exit -1\nThe tests were stopped because the person stopped or paused the job.\nbegun\n");
  EXPECT_FALSE(tests_passed(*out));

  // The shell wrote its own pid ($$) to a file beside the work tree, not inside it, so status
  // stays clean and the group can be checked afterward.
  pid_t suite = 0;
  std::ifstream(g.root() / "suite.pid") >> suite;
  ASSERT_GT(suite, 1);
  EXPECT_TRUE(velmor::testing::group_gone(suite)) << "group " << suite << " survived";
  EXPECT_EQ(g.git("status --porcelain"), "");
  EXPECT_EQ(g.git("branch --show-current"), "main");
}

class Ship : public ::testing::Test {
 protected:
  GitRepo g;
};

// A master branch is created so that both protected names get tried. Neither may reach the remote,
// and gh must never be called.
TEST_F(Ship, RefusesMainBeforePushing) {
  g.fake_program("gh", "echo https://github.test/pr/1");
  g.git("checkout -q -b master");
  for (auto branch : {"main", "master"}) {
    g.git(std::string("checkout -q ") + branch);
    auto shipped = ship(g.work(), "title", "body");
    ASSERT_FALSE(shipped);
    EXPECT_EQ(shipped.error().message(), "refusing to push main/master; the work should be on a velmor/\u2026 branch");
  }
  EXPECT_EQ(g.git("branch --list master", g.remote()), "");
  EXPECT_TRUE(g.calls("gh").empty());
}

TEST_F(Ship, PushesTheBranchAndOpensTheRequest) {
  // The fake gh prints the URL with spaces around it; ship returns it trimmed.
  g.fake_program("gh", "echo '  https://github.test/pr/7  '");
  g.git("checkout -q -b velmor/footer");
  g.write("footer.txt", "f\n");
  g.git("add footer.txt");
  g.git("commit -qm 'velmor: footer'");
  auto shipped = ship(g.work(), "Add a footer", "Opened by velmor.");
  ASSERT_TRUE(shipped) << shipped.error().to_string();
  EXPECT_EQ(*shipped, "https://github.test/pr/7");
  EXPECT_EQ(g.git("log -1 --format=%s velmor/footer", g.remote()), "velmor: footer");
  auto calls = g.calls("gh");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"pr", "create", "--title", "Add a footer", "--body",
                                                     "Opened by velmor.", "--head", "velmor/footer"}));
  EXPECT_EQ(calls[0].cwd, g.work().string());
  // The PATH that gh receives has these folders put in front of the inherited one.
  EXPECT_THAT(calls[0].env["PATH"], StartsWith("/opt/homebrew/bin:/usr/local/bin:"));
}

// With no gh program at all, the push has already gone through before the gh error comes back.
TEST_F(Ship, APushWithoutARequestSaysWhy) {
  g.git("checkout -q -b velmor/a");
  auto no_gh = ship(g.work(), "t", "b");
  ASSERT_FALSE(no_gh);
  EXPECT_THAT(no_gh.error().to_string(), StartsWith("computer: gh: gh:"));
  EXPECT_NE(g.git("branch --list velmor/a", g.remote()), "");  // the push happened first

  // When gh runs but fails, the result still counts as a success: it says what was pushed and
  // quotes gh's stderr as the reason.
  g.fake_program("gh", "echo 'not logged in' >&2; exit 4");
  auto refused = ship(g.work(), "t", "b");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "pushed velmor/a; PR not opened (not logged in). Open it on GitHub.");

  // A push that fails is the failure, and gh is not asked.
  g.git("remote set-url origin " + (g.root() / "gone.git").string());
  auto lost = ship(g.work(), "t", "b");
  ASSERT_FALSE(lost);
  EXPECT_THAT(lost.error().message(), StartsWith("git push -u origin velmor/a: "));
  // That single call was the failing one above; the failed push added none.
  EXPECT_EQ(g.calls("gh").size(), 1u);
}

}  // namespace
}  // namespace velmor::code
