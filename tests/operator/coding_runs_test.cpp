// The job's coding tools over real coding runs: a real git repository with
// a bare remote in a temporary folder, the coding agent and gh as scripts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "code/code.h"
#include "operator/fakes.h"
#include "support/git_repo.h"

namespace velmor::op {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

// Each test gets a repo named "shop" that points at the temporary work tree, with test command
// "test -f FOOTER && echo footer ok". Coding runs are wired to the fixture's fake model, so the
// built-in coder's calls go through the same scripted replies.
class CodingRuns : public testing::LoopHarness {
 protected:
  CodingRuns() {
    coding_runs = real_coding_runs(model, {std::chrono::seconds(20), std::chrono::milliseconds(300)});
    EXPECT_TRUE(code::Repos::open_default().upsert({"shop", g.work().string(), "test -f FOOTER && echo footer ok", ""}));
  }
  // turn(call) is the prompt sent on that model call. The observation is the text between "Latest
  // observation:\n" (20 characters, hence +20) and the closing "Next action" line. Prompt n
  // therefore carries the result of the action the model chose on call n-1.
  std::string observation_of(std::size_t call) const {
    std::string t = turn(call);
    auto start = t.find("Latest observation:\n") + 20;
    return t.substr(start, t.rfind("\n\nNext action as one JSON object.") - start);
  }

  velmor::testing::GitRepo g;
};

// This test has two runs. The first does code_run, then code_ship; the ship stops with NeedsPerson
// of kind "action", so nothing reaches the remote and gh is not called. The second run resumes
// with that pending action approved, pushes the branch and opens exactly one pull request.
TEST_F(CodingRuns, AnAgentWorksOnABranchAndNothingIsPushedUntilTheShipIsApproved) {
  env.set("VELMOR_CODER", "claude");
  g.fake_program("claude", "echo footer > FOOTER\necho 'Added the FOOTER file.'");
  g.fake_program("gh", "echo https://github.test/pr/3");
  model->reply(act("code_run", {{"repo", "shop"}, {"instruction", "Add a footer file"}}));
  model->reply(act("code_ship", {{"repo", "shop"}, {"title", "Add a footer"}}));
  auto report = run("add a footer to shop");

  ASSERT_TRUE(std::holds_alternative<NeedsPerson>(report.outcome));
  EXPECT_EQ(std::get<NeedsPerson>(report.outcome).kind, "action");
  std::string ran = observation_of(1);
  EXPECT_THAT(ran, ::testing::StartsWith("Claude Code finished in "));
  // The branch name is "velmor/" plus the instruction in lowercase with dashes: "Add a footer
  // file" becomes velmor/add-a-footer-file.
  EXPECT_THAT(ran, HasSubstr("s (exit ok).\nBranch: velmor/add-a-footer-file (nothing pushed)\nChanges:\nFOOTER | 1 +\n"));
  EXPECT_THAT(ran, HasSubstr("\n\nWhat it said:\nAdded the FOOTER file.\n\nTests (test -f FOOTER && echo footer ok):\n"
                             "exit 0\nfooter ok\n\n\nNext: if the tests pass"));
  EXPECT_EQ(observer->notes, (std::vector<std::string>{"coder: Handing this to Claude Code in shop",
                                                       "coder: Added the FOOTER file.",
                                                       "coder: Running tests: test -f FOOTER && echo footer ok",
                                                       "coder: $ test -f FOOTER && echo footer ok"}));
  // The agent's edit is committed with the message "velmor: " plus the instruction, which leaves
  // the work tree clean.
  EXPECT_EQ(g.git("log -1 --format=%s"), "velmor: Add a footer file");
  EXPECT_EQ(g.git("status --porcelain"), "");
  // The coder record is reloaded from its file and counts one successful run for claude.
  EXPECT_EQ(code::CoderRecord::load(code::CoderRecord::default_file())["claude"].ok, 1u);
  // Asked first: nothing pushed, no pull request.
  EXPECT_EQ(g.git("branch --list 'velmor/*'", g.remote()), "");
  EXPECT_TRUE(g.calls("gh").empty());

  // `confirmed`, `resumed` and the held pending action together let the rerun carry out the ship
  // that the first run stopped before.
  RunOptions approved;
  approved.confirmed = true;
  approved.resumed = true;
  approved.approved = *report.pending_action;
  model->reply(act("code_ship", {{"repo", "shop"}, {"title", "Add a footer"}}));
  model->reply(done("Opened https://github.test/pr/3 for the footer."));
  // The reply after `done` answers the follow-up call with no memories, so the scripted replies
  // run out exactly.
  model->reply(R"({"memories":[]})");
  run("add a footer to shop", approved);
  // The rerun makes three calls after the first run's two, five in all. calls.size() - 2 = 3 is
  // the prompt carrying code_ship's result, which is gh's printed pull request URL.
  EXPECT_EQ(observation_of(model->calls.size() - 2), "https://github.test/pr/3");
  EXPECT_EQ(g.git("log -1 --format=%s velmor/add-a-footer-file", g.remote()), "velmor: Add a footer file");
  auto gh = g.calls("gh");
  ASSERT_EQ(gh.size(), 1u);
  EXPECT_EQ(gh[0].args, (std::vector<std::string>{"pr", "create", "--title", "Add a footer", "--body",
                                                  "Opened by velmor.", "--head", "velmor/add-a-footer-file"}));
}

// The aider script writes to stderr and exits 1. The test shows that this output is what appears
// under "What it said", that no files changed, and that the tests still run and fail with exit 1.
// It then checks repo_inspect's default view and its error for an unknown `what`. The record logs
// one run and no success.
TEST_F(CodingRuns, FailedTestsAndInspectionReachTheModel) {
  env.set("VELMOR_CODER", "aider");
  g.fake_program("aider", "echo 'no footer made' >&2; exit 1");
  model->reply(act("code_run", {{"repo", "shop"}, {"instruction", "Add a footer"}}));
  model->reply(act("repo_inspect", {{"repo", "shop"}}));
  model->reply(act("repo_inspect", {{"repo", "shop"}, {"what", "tests"}}));
  model->reply(done("The coder could not add the footer."));
  run("add a footer to shop");
  std::string ran = observation_of(1);
  EXPECT_THAT(ran, HasSubstr("(exit not ok).\nBranch: velmor/add-a-footer (nothing pushed)\nChanges:\n(no file changes)\n"));
  EXPECT_THAT(ran, HasSubstr("What it said:\nno footer made\n\nTests (test -f FOOTER && echo footer ok):\nexit 1\n"));
  // With no `what`, repo_inspect reports the current branch.
  EXPECT_EQ(observation_of(2), "branch: velmor/add-a-footer\n");
  EXPECT_EQ(observation_of(3),
            "tool error: computer: repo_inspect `what` is status, diff, log or test, not `tests`");
  auto stats = code::CoderRecord::load(code::CoderRecord::default_file());
  EXPECT_EQ(stats["aider"].runs, 1u);
  EXPECT_EQ(stats["aider"].ok, 0u);
}

TEST_F(CodingRuns, ThePersonsStopReachesARunningAgentAndEndsTheJob) {
  env.set("VELMOR_CODER", "claude");
  // The fake agent ignores TERM and leaves a looping background child. The job must still end
  // within 5 seconds of starting.
  g.fake_program("claude",
                 "echo partial > FOOTER\ntrap '' TERM\nsh -c 'while :; do sleep 1; done' &\n"
                 "echo started\nwhile :; do sleep 1; done");
  model->reply(act("code_run", {{"repo", "shop"}, {"instruction", "Add a footer"}}));
  // The job's first step asks once; the run asks a few times a second and
  // is told to stop on its third question.
  observer->stop_after = 3;
  auto start = std::chrono::steady_clock::now();
  auto report = run("add a footer to shop");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // Only the first model call happened: the stop ends the job before the loop asks for another
  // action.
  EXPECT_TRUE(std::holds_alternative<Stopped>(report.outcome));
  EXPECT_EQ(model->calls.size(), 1u);
  // No test run after the stop, and no mark against the agent.
  ASSERT_FALSE(observer->notes.empty());
  EXPECT_EQ(observer->notes[0], "coder: Handing this to Claude Code in shop");
  for (const auto& note : observer->notes) EXPECT_THAT(note, ::testing::Not(HasSubstr("test -f FOOTER")));
  // A stopped run leaves no entry at all for claude in the coder record.
  EXPECT_FALSE(code::CoderRecord::load(code::CoderRecord::default_file()).contains("claude"));
  // The branch stays checked out, and even the partial FOOTER is committed, leaving the tree
  // clean.
  EXPECT_EQ(g.git("branch --show-current"), "velmor/add-a-footer");
  EXPECT_EQ(g.git("log -1 --format=%s"), "velmor: Add a footer");
  EXPECT_EQ(g.git("status --porcelain"), "");
}

// The native coder answers from the job's own model. Replies 2 and 3 are its write and finish
// actions, which is why code_run's result only appears in prompt 3.
TEST_F(CodingRuns, TheBuiltInCoderAsksTheJobsModelAndItsTokensCount) {
  env.set("VELMOR_CODER", "native");
  model->reply(act("code_run", {{"repo", "shop"}, {"instruction", "Add the FOOTER file"}}));
  model->reply(R"({"thought":"Add it","tool":"write","arguments":{"path":"FOOTER","content":"footer\n"}})");
  model->reply(R"({"thought":"Done","tool":"finish","arguments":{"summary":"Added FOOTER."}})");
  model->reply(done("Added FOOTER on velmor/add-the-footer-file; the tests pass."));
  model->reply(R"({"memories":[]})");
  auto report = run("add a footer to shop");
  std::string ran = observation_of(3);
  EXPECT_THAT(ran, ::testing::StartsWith("velmor native finished in "));
  EXPECT_THAT(ran, HasSubstr("(exit ok).\nBranch: velmor/add-the-footer-file (nothing pushed)\nChanges:\nFOOTER | 1 +"));
  EXPECT_THAT(ran, HasSubstr("What it said:\nAdded FOOTER.\n\nTests (test -f FOOTER && echo footer ok):\nexit 0\n"));
  EXPECT_EQ(observer->notes, (std::vector<std::string>{"coder: Handing this to velmor native in shop",
                                                       "coder: write: Add it", "coder: wrote FOOTER (7 bytes)",
                                                       "coder: Running tests: test -f FOOTER && echo footer ok",
                                                       "coder: $ test -f FOOTER && echo footer ok"}));
  EXPECT_EQ(g.read("FOOTER"), "footer\n");
  EXPECT_EQ(g.git("log -1 --format=%s"), "velmor: Add the FOOTER file");
  // Both of the coder's model calls count with the job's three.
  EXPECT_EQ(model->calls.size(), 5u);
  // Input tokens total 50 across all five calls, the coder's two included.
  EXPECT_EQ(report.tokens.input_tokens, 50u);
  EXPECT_EQ(code::CoderRecord::load(code::CoderRecord::default_file())["native"].ok, 1u);
}

}  // namespace
}  // namespace velmor::op
