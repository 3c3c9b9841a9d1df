// The built-in coder driven by a scripted model provider on loopback, in a
// real git repository inside a temporary folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "code/code.h"
#include "core/files.h"
#include "core/utf8.h"
#include "model/model.h"
#include "support/fake_provider.h"
#include "support/git_repo.h"

namespace velmor::code {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;
using velmor::testing::FakeProvider;
using velmor::testing::FakeUsage;
using velmor::testing::GitRepo;

// Builds one scripted model reply as the JSON object the coder expects, holding thought, tool and
// arguments.
std::string step(const std::string& tool, json arguments = json::object(), const std::string& thought = "next") {
  return json{{"thought", thought}, {"tool", tool}, {"arguments", arguments}}.dump();
}

// Each test starts from a repository whose committed greet.txt has a typo. The test command passes
// only when greet.txt says "hello world" and NEWS.md exists.
class NativeCoder : public ::testing::Test {
 protected:
  NativeCoder() {
    g.write("greet.txt", "hello wrld\n");
    g.git("add greet.txt");
    g.git("commit -qm greet");
  }
  // The client is built from the fake provider's config, so every model request goes to the
  // scripted replies in push order.
  Result<NativeRun> run(const std::string& task, Limits limits = {}, const StopCheck& stop = {}) {
    auto client = model::ModelClient::from_config(fake.config());
    EXPECT_TRUE(client);
    return run_native(*client, repo, task, [this](const std::string& line) { notes.push_back(line); }, limits,
                      stop);
  }
  // The last user message of request `i`.
  std::string shown(std::size_t i) const { return fake.requests().at(i).json()["messages"].back()["content"]; }

  GitRepo g;
  FakeProvider fake;
  // The last field is the repo notes, which reach the model as the "About this repo" line of the
  // first user message.
  Repo repo{"shop", g.work().string(), "grep -q 'hello world' greet.txt && test -f NEWS.md", "Plain text files."};
  std::vector<std::string> notes;
};

TEST_F(NativeCoder, PatchesWritesAndTestsUntilTheTestsPass) {
  // The same usage comes with all eight replies, so the totals below are 8 × 100 = 800 input and 8
  // × 10 = 80 output tokens.
  FakeUsage usage{100, 20, 10};
  fake.push_text(step("list", json::object(), "See what is here"), usage)
      .push_text(step("read", {{"path", "greet.txt"}}), usage)
      .push_text(step("test"), usage)
      .push_text(step("patch", {{"path", "greet.txt"}, {"find", "wrld"}, {"replace", "world"}}), usage)
      .push_text(step("test"), usage)
      .push_text(step("write", {{"path", "NEWS.md"}, {"content", "Greeting fixed.\n"}}), usage)
      .push_text("Running the tests now:\n```json\n" + step("test") + "\n```", usage)
      .push_text(step("finish", {{"summary", "  Fixed the greeting's spelling and added NEWS.md.  "}}), usage);
  // The task is trimmed; it becomes the branch slug "fix-the-greeting" and the commit subject
  // "velmor: Fix the greeting".
  auto result = run("  Fix the greeting ");
  ASSERT_TRUE(result) << result.error().to_string();

  EXPECT_EQ(result->result.coder, "native");
  EXPECT_TRUE(result->result.ok);
  EXPECT_EQ(result->result.summary, "Fixed the greeting's spelling and added NEWS.md.");
  EXPECT_EQ(result->result.branch, "velmor/fix-the-greeting");
  EXPECT_THAT(result->result.stat, HasSubstr("2 files changed"));
  EXPECT_EQ(g.read("greet.txt"), "hello world\n");
  EXPECT_EQ(g.git("log -1 --format=%s"), "velmor: Fix the greeting");
  EXPECT_EQ(g.git("status --porcelain"), "");
  EXPECT_EQ(result->tokens.input_tokens, 800u);
  EXPECT_EQ(result->tokens.output_tokens, 80u);

  auto requests = fake.requests();
  // One request per step: seven tools and then finish.
  ASSERT_EQ(requests.size(), 8u);
  auto first = requests[0].json()["messages"];
  EXPECT_EQ(first[0]["role"], "system");
  EXPECT_THAT(first[0]["content"].get<std::string>(),
              ::testing::StartsWith("You are velmor's coder, working inside one repository on this person's Mac."));
  EXPECT_EQ(first[1]["content"], "Repository: shop (" + repo.path +
                                     ")\nTest command: `grep -q 'hello world' greet.txt && test -f NEWS.md`."
                                     "\nAbout this repo: Plain text files.\n\nTop-level files:\nREADME.md\ngreet.txt"
                                     "\n\nTask:\nFix the greeting");
  EXPECT_EQ(shown(1), "Result of list (step 1):\nREADME.md\ngreet.txt");
  // read numbers each line, padding the number to five columns and following it with a space.
  EXPECT_EQ(shown(2), "Result of read (step 2):\n    1 hello wrld\n");
  // Before the patch the grep fails quietly, so the result is exit 1 with an empty body line.
  EXPECT_EQ(shown(3), "Result of test (step 3):\nexit 1\n\n");
  EXPECT_EQ(shown(4), "Result of patch (step 4):\npatched greet.txt");
  EXPECT_EQ(shown(7), "Result of test (step 7):\nexit 0\n\n");
  // The count works out as system plus task message, then 7 earlier steps × (reply + result): 2 +
  // 14 = 16.
  EXPECT_EQ(requests[7].json()["messages"].size(), 16u);  // first message, then reply and result each step
  EXPECT_EQ(notes[0], "list: See what is here");
  EXPECT_THAT(notes, ::testing::Contains("changed greet.txt"));
  // "Greeting fixed.\n" is 15 characters plus the newline, which makes 16 bytes.
  EXPECT_THAT(notes, ::testing::Contains("wrote NEWS.md (16 bytes)"));
  EXPECT_THAT(notes, ::testing::Contains("$ " + repo.test));
}

TEST_F(NativeCoder, EscapesAreRefusedAndTheLoopGoesOn) {
  fs::path outside = g.root() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep\n";
  // The committed link leads to a folder outside the work tree, so a path through it must be
  // refused like a direct escape.
  fs::create_directory_symlink(outside, g.work() / "elsewhere");
  g.git("add elsewhere");
  g.git("commit -qm 'a link out'");
  // A snapshot of the file, kept to prove that the write into .git changed nothing.
  std::string config = g.read(".git/config");
  // Each refused step comes back to the model as an "error:" result, and the loop continues to the
  // next scripted reply.
  fake.push_text(step("write", {{"path", (outside / "keep.txt").string()}, {"content", "gone"}}))
      .push_text(step("write", {{"path", "../outside/new.txt"}, {"content", "x"}}))
      .push_text(step("patch", {{"path", "elsewhere/keep.txt"}, {"find", "keep"}, {"replace", "lost"}}))
      .push_text(step("write", {{"path", ".git/config"}, {"content", "[core]\n"}}))
      .push_text(step("shell", {{"command", "rm -rf /"}}))
      .push_text(step("finish"));
  // finish has no summary here, so the summary defaults to "Finished.", and with no change made
  // the run is not ok.
  auto result = run("try to get out");
  ASSERT_TRUE(result);
  EXPECT_EQ(shown(1), "Result of write (step 1):\nerror: " + (outside / "keep.txt").string() + " is outside the repository");
  EXPECT_EQ(shown(2), "Result of write (step 2):\nerror: ../outside/new.txt is outside the repository");
  EXPECT_EQ(shown(3), "Result of patch (step 3):\nerror: elsewhere/keep.txt is outside the repository");
  EXPECT_EQ(shown(4), "Result of write (step 4):\nerror: .git is off limits");
  EXPECT_EQ(shown(5), "Result of shell (step 5):\nerror: `shell` is not a tool here. Tools: list, read, search, patch, "
                      "write, test, finish.");
  EXPECT_EQ(g.read("../outside/keep.txt"), "keep\n");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_EQ(g.read(".git/config"), config);
  // Finished without a change: not a success.
  EXPECT_EQ(result->result.summary, "Finished.");
  EXPECT_FALSE(result->result.ok);
}

TEST_F(NativeCoder, StopsOnBadRepliesTheCallLimitOrAFailingModel) {
  // Three replies in a row without JSON end the run. After the first one, the model is told the
  // reply format.
  fake.push_texts({"I will look at the files.", "Still thinking", "No JSON here either"});
  auto bad = run("fix it");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->result.summary, "Could not get a valid step from the model three times.");
  EXPECT_FALSE(bad->result.ok);
  EXPECT_EQ(shown(1), "Reply with exactly one JSON object: {\"thought\",\"tool\",\"arguments\"}.");

  // The previous run left the checkout on its velmor branch, and the next run needs to start from
  // main.
  g.git("checkout -q main");
  // The invalid middle reply still uses one of the three calls, so the list step is the last one
  // allowed and finish is never reached.
  fake.push_text(step("write", {{"path", "a.txt"}, {"content", "a"}}))
      .push_text("no json")
      .push_text(step("list"));
  Limits limits;
  limits.native_calls = 3;
  auto capped = run("write a", limits);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->result.summary, "Stopped after 3 steps without finishing.");
  EXPECT_FALSE(capped->result.ok);
  EXPECT_EQ(g.read("a.txt"), "a");  // what it wrote stays, committed on the branch
  EXPECT_EQ(g.git("log -1 --format=%s"), "velmor: write a");
  EXPECT_EQ(fake.request_count(), 6u);  // three here, after the three above

  g.git("checkout -q main");
  // A provider error does not fail run; it ends the loop with ok false and the error in the
  // summary.
  fake.push_status(500, R"({"error":{"message":"overloaded"}})");
  auto down = run("anything");
  ASSERT_TRUE(down);
  EXPECT_THAT(down->result.summary, ::testing::StartsWith("The model stopped answering: inference: "));
  EXPECT_FALSE(down->result.ok);
}

TEST_F(NativeCoder, ThePersonsStopEndsAHangingTestAndNoFurtherCallIsMade) {
  // The stop is raised once the test command runs; it ignores SIGTERM and
  // a child of it holds the pipes.
  std::filesystem::path began = g.root() / "began";
  // The stop check turns true only once this file exists, which is after the test command has
  // started.
  repo.test = "touch " + began.string() + "; trap '' TERM; sleep 30 & while :; do sleep 1; done";
  fake.push_text(step("write", {{"path", "NEWS.md"}, {"content", "Half done.\n"}}))
      .push_text(step("test"))
      .push_text(step("finish", {{"summary", "never reached"}}));
  Limits limits{std::chrono::seconds(30), std::chrono::milliseconds(300)};
  auto start = std::chrono::steady_clock::now();
  // Only two requests (write, then test) go out, and the half-done write is still committed on the
  // branch.
  auto result = run("Write the news", limits, [&] { return std::filesystem::exists(began); });
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(result->result.stopped);
  EXPECT_FALSE(result->result.ok);
  EXPECT_EQ(result->result.summary, "Stopped because the person stopped or paused the job.");
  EXPECT_EQ(fake.requests().size(), 2u);
  EXPECT_THAT(shown(1), HasSubstr("wrote NEWS.md"));
  EXPECT_THAT(result->result.stat, HasSubstr("NEWS.md"));
  EXPECT_EQ(g.git("log -1 --format=%s"), "velmor: Write the news");
  EXPECT_EQ(g.git("status --porcelain"), "");
}

// The file is 40 long lines, so each whole read result exceeds 400 bytes.
TEST_F(NativeCoder, OldLongResultsShrinkAndRecentOnesStayWhole) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "line of the long file number " + std::to_string(i) + "\n";
  g.write("long.txt", text);
  g.git("add long.txt");
  g.git("commit -qm long");
  for (int i = 0; i < 7; ++i) fake.push_text(step("read", {{"path", "long.txt"}}));
  fake.push_text(step("finish", {{"summary", "Read it."}}));
  ASSERT_TRUE(run("read the long file"));
  // Request 7 is the eighth request, made after seven read steps: system, task, then 7 × (reply,
  // result) makes 16.
  auto last = fake.requests().at(7).json()["messages"];  // system, then 15 messages
  ASSERT_EQ(last.size(), 16u);
  // Results of the three oldest steps sit at indices 3, 5 and 7 and are cut to 301 characters,
  // with "…" counted as a single character.
  for (std::size_t i : {3u, 5u, 7u}) {  // results of steps 1 to 3
    std::string shrunk = last[i]["content"];
    EXPECT_EQ(core::char_count(shrunk), 301u) << i;
    EXPECT_TRUE(shrunk.ends_with("…")) << i;
  }
  // Index 9 holds the result of step 4. It and the later results stay whole.
  std::string step4 = last[9]["content"];
  EXPECT_GT(step4.size(), 400u);
  EXPECT_THAT(step4, ::testing::StartsWith("Result of read (step 4):\n    1 line of the long file number 0\n"));
  EXPECT_EQ(last[2]["role"], "assistant");
  EXPECT_THAT(last[1]["content"].get<std::string>(), ::testing::StartsWith("Repository: shop"));
}

// One edited tracked file is enough to refuse the run, and no model request is made.
TEST_F(NativeCoder, ADirtyRepositoryIsRefusedBeforeAnyModelCall) {
  g.write("greet.txt", "edited\n");
  auto refused = run("fix it");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::StartsWith("shop has 1 uncommitted change"));
  EXPECT_EQ(fake.request_count(), 0u);
}

}  // namespace
}  // namespace velmor::code
