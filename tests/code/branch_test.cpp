/*
 * Exercises start_branch, finish_branch and git against a throwaway GitRepo. It covers how a
 * task's text becomes a branch name, the refusal to start on a dirty tree, and how leftover work
 * is committed with a shortened subject. It also checks that the diff summary counts everything
 * since the branch's base and that git failures name their command.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "code/code.h"
#include "support/git_repo.h"

namespace velmor::code {
namespace {

using velmor::testing::GitRepo;

// The repository "shop" at the test's work tree, with empty third and fourth fields.
Repo repo_of(const GitRepo& g) { return {"shop", g.work().string(), "", ""}; }

TEST(StartBranch, NamesTheBranchAfterTheTask) {
  GitRepo g;
  struct Case {
    std::string task, branch;
  } cases[] = {
      {"Fix the login page!!", "velmor/fix-the-login-page"},
      {"Fix the login page!!", "velmor/fix-the-login-page-2"},  // the first one exists now
      {"Fix the login page", "velmor/fix-the-login-page-3"},
      {"Rename every widget in the dashboard module please", "velmor/rename-every-widget-in-the-dashb"},
      {"  Café: déjà vu  ", "velmor/caf-d-j-vu"},
  };
  // All cases share one repository, so earlier branches remain and a repeated slug gets -2, then
  // -3. The slug keeps lower-case ASCII letters and digits and turns each other run into one
  // hyphen, so "Café" gives "caf". It is cut at 32 characters, as
  // "rename-every-widget-in-the-dashb" shows.
  for (const auto& c : cases) {
    g.git("checkout -q main");
    auto branch = start_branch(repo_of(g), c.task);
    ASSERT_TRUE(branch) << branch.error().to_string();
    EXPECT_EQ(branch->name, c.branch) << c.task;
    EXPECT_EQ(g.git("branch --show-current"), c.branch);
    EXPECT_EQ(branch->base, g.git("rev-parse main"));
  }
  // A task with no letter or digit falls back to "job-" and six hex digits.
  auto punctuation = start_branch(repo_of(g), "?!... --- !!");
  ASSERT_TRUE(punctuation);
  EXPECT_THAT(punctuation->name, ::testing::MatchesRegex("velmor/job-[0-9a-f]{6}"));
}

// The message counts the changes with singular or plural wording and lists them as git status
// codes. to_string adds the "computer: " kind prefix that message() omits. Refusing leaves the
// checkout on main.
TEST(StartBranch, RefusesUncommittedChangesAndStaysPut) {
  GitRepo g;
  g.write("README.md", "changed\n");
  auto one = start_branch(repo_of(g), "fix it");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().to_string(),
            "computer: shop has 1 uncommitted change (M README.md). Commit or stash them first so the coder's "
            "work stays separate; then run the job again.");
  g.write("notes.txt", "new\n");
  auto two = start_branch(repo_of(g), "fix it");
  ASSERT_FALSE(two);
  EXPECT_THAT(two.error().message(), ::testing::StartsWith("shop has 2 uncommitted changes (M README.md)."));
  EXPECT_EQ(g.git("branch --show-current"), "main");
}

TEST(FinishBranch, CommitsWhatTheCoderLeftAndSummarisesTheBranch) {
  GitRepo g;
  auto branch = start_branch(repo_of(g), "add the footer");
  ASSERT_TRUE(branch);
  g.write("footer.html", "<footer>hi</footer>\n");
  std::string long_task(100, 'x');
  // The task is trimmed and cut to 72 characters plus an ellipsis, so 100 x's make a subject of 72
  // x's and "…".
  auto finished = finish_branch(g.work(), "  " + long_task + "  ", branch->base);
  EXPECT_TRUE(finished.committed);
  EXPECT_EQ(g.git("log -1 --format=%s"), "velmor: " + std::string(72, 'x') + "\u2026");
  EXPECT_EQ(g.git("status --porcelain"), "");
  EXPECT_THAT(finished.stat, ::testing::HasSubstr("footer.html | 1 +"));

  // An agent that committed its own work: nothing left to commit, and the
  // summary still covers the branch since it started.
  g.write("more.txt", "more\n");
  g.git("add more.txt");
  g.git("commit -qm 'agent commit'");
  // The summary runs from the branch's base, so it covers footer.html and the agent's own
  // more.txt: two files.
  auto again = finish_branch(g.work(), "add the footer", branch->base);
  EXPECT_FALSE(again.committed);
  EXPECT_THAT(again.stat, ::testing::HasSubstr("2 files changed"));

  // Nothing changed at all: no commit, an empty summary.
  auto nothing = finish_branch(g.work(), "noop", g.git("rev-parse HEAD"));
  EXPECT_FALSE(nothing.committed);
  EXPECT_EQ(nothing.stat, "");
}

// Failure is a Computer error whose message begins with "git" and the arguments, then git's own
// text. Success returns raw standard output, trailing newline included.
TEST(Git, FailureNamesTheCommandAndSaysWhy) {
  GitRepo g;
  auto out = git(g.work(), {"rev-parse", "--verify", "no-such-thing"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ErrorKind::Computer);
  EXPECT_THAT(out.error().message(), ::testing::StartsWith("git rev-parse --verify no-such-thing: fatal:"));
  EXPECT_EQ(*git(g.work(), {"branch", "--show-current"}), "main\n");
}

}  // namespace
}  // namespace velmor::code
