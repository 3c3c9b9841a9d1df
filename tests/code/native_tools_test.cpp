/*
 * Tests the file tools of the native coder. inside resolves a requested path against the canonical
 * repository root and refuses any path that leaves the root, follows a link out, cannot be
 * resolved, or touches .git. list_files lists tracked files under a folder, capped with a count of
 * the rest. perform_tool runs a named tool with JSON arguments against a NativeWorkspace, which
 * holds the root, repo, notes callback and limits and counts edits. Refusal messages are checked
 * word for word, because they are the text the model sees.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "code/code.h"
#include "code/native_tools.h"
#include "core/files.h"
#include "support/git_repo.h"

namespace velmor::code {
namespace {

using ::testing::HasSubstr;
using velmor::testing::GitRepo;

class Inside : public ::testing::Test {
 protected:
  // Sets up a secret file outside the work tree, a link to the outside folder, a dangling link
  // whose target would be outside, and an inside link to src/app.c.
  Inside() {
    fs::create_directories(outside / "folder");
    std::ofstream(outside / "secret.txt") << "secret\n";
    fs::create_directory_symlink(outside / "folder", g.work() / "out_link");
    fs::create_symlink(outside / "not-yet.txt", g.work() / "dangling");
    fs::create_directories(g.work() / "src");
    std::ofstream(g.work() / "src" / "app.c") << "int main;\n";
    fs::create_symlink(g.work() / "src" / "app.c", g.work() / "app_link");
  }
  // Canonical, so expected paths compare equal to what inside returns after it resolves links.
  fs::path root() const { return fs::canonical(g.work()); }

  GitRepo g;
  fs::path outside = g.root() / "outside";
};

TEST_F(Inside, RefusesEveryWayOut) {
  struct Case {
    std::string path, error;
  } cases[] = {
      {(outside / "secret.txt").string(), " is outside the repository"},
      {(outside / "new.txt").string(), " is outside the repository"},
      {"../outside/secret.txt", " is outside the repository"},
      {"../new.txt", " is outside the repository"},
      {"src/../../outside/new.txt", " is outside the repository"},
      {"missing/../../x.txt", ": No such file or directory"},  // cannot be resolved
      {"out_link/new.txt", " is outside the repository"},
      {"dangling", ": No such file or directory"},  // a link to nowhere is not a new file
      {".git/config", ".git is off limits"},
      {"./.git/hooks/new-hook", ".git is off limits"},
      {".GIT/config", ".git is off limits"},  // the same folder on a Mac
      {"   ", "needs `path`"},
  };
  for (const auto& c : cases) {
    auto resolved = inside(root(), c.path);
    ASSERT_FALSE(resolved) << c.path << " gave " << resolved->string();
    EXPECT_THAT(resolved.error().message(), HasSubstr(c.error)) << c.path;
  }
  // Refusing a path creates nothing, and the dangling link's target is not created either.
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_FALSE(fs::exists(outside / "not-yet.txt"));
}

// New files in folders that don't exist yet are allowed, and surrounding spaces are trimmed. Links
// inside the root resolve to their targets, and a trailing slash is dropped.
TEST_F(Inside, AllowsFilesOldAndNewWithLinksResolved) {
  struct Case {
    std::string path;
    fs::path expected;
  } cases[] = {
      {"src/app.c", root() / "src/app.c"},
      {"  src/new/deeper/file.txt  ", root() / "src/new/deeper/file.txt"},
      {"app_link", root() / "src/app.c"},
      {(root() / "README.md").string(), root() / "README.md"},
      {"src/../README.md", root() / "README.md"},
      {"docs/", root() / "docs"},
  };
  for (const auto& c : cases) {
    auto resolved = inside(root(), c.path);
    ASSERT_TRUE(resolved) << c.path << ": " << resolved.error().to_string();
    EXPECT_EQ(*resolved, c.expected) << c.path;
  }
}

TEST(ListFiles, WholeRepositoryOrOneFolder) {
  GitRepo g;
  // 205 files plus src/a.c and README.md make 207 tracked files.
  for (int i = 0; i < 205; ++i) g.write("many/f" + std::to_string(1000 + i) + ".txt", "x");
  g.write("src/a.c", "a");
  g.git("add -A");
  g.git("commit -qm files");
  auto all = list_files(g.work(), "");
  ASSERT_TRUE(all) << all.error().to_string();
  // Sorted, the first 200 entries are README.md and f1000 to f1198. That leaves f1199 to f1204
  // (six files) and src/a.c, which is the "7 more".
  EXPECT_THAT(*all, ::testing::StartsWith("README.md\nmany/f1000.txt\n"));
  EXPECT_THAT(*all, ::testing::EndsWith("many/f1198.txt\n\u2026 7 more; list a subfolder"));
  // Redundant "./" parts are collapsed, and an escaping folder is refused.
  EXPECT_EQ(*list_files(g.work(), "././src"), "src/a.c");
  EXPECT_EQ(*list_files(g.work(), "nothing-here"), "(no tracked files there)");
  EXPECT_FALSE(list_files(g.work(), "../"));
}

// The workspace is rooted at the canonical work tree so tool paths go through inside.
class Tools : public ::testing::Test {
 protected:
  Result<std::string> use(const std::string& tool, const nlohmann::json& arguments) {
    return perform_tool(workspace, tool, arguments);
  }
  GitRepo g;
  Repo repo{"shop", g.work().string(), "", ""};
  std::vector<std::string> notes;
  Notes to_notes = [this](const std::string& line) { notes.push_back(line); };
  Limits limits;
  NativeWorkspace workspace{fs::canonical(g.work()), repo, to_notes, limits};
};

TEST_F(Tools, PatchNeedsExactlyOneMatch) {
  g.write("a.txt", "one two one\n");
  // "one" appears twice and "three" not at all; both are refused and the file is left as it was.
  for (auto [find, count] : {std::pair{"one", 2}, std::pair{"three", 0}}) {
    auto patched = use("patch", {{"path", "a.txt"}, {"find", find}, {"replace", "x"}});
    ASSERT_FALSE(patched);
    EXPECT_EQ(patched.error().message(), "`find` matches " + std::to_string(count) +
                                             " times in a.txt; it must match exactly once (include more context)");
  }
  EXPECT_EQ(use("patch", {{"path", "a.txt"}, {"replace", "x"}}).error().message(), "patch needs a non-empty `find`");
  EXPECT_EQ(g.read("a.txt"), "one two one\n");
  EXPECT_EQ(*use("patch", {{"path", "a.txt"}, {"find", "two"}, {"replace", "2"}}), "patched a.txt");
  EXPECT_EQ(g.read("a.txt"), "one 2 one\n");
  // Only the successful patch leaves a note and adds to edits.
  EXPECT_EQ(notes, std::vector<std::string>{"changed a.txt"});
  EXPECT_EQ(workspace.edits, 1);
}

TEST_F(Tools, ReadShowsNumberedWindows) {
  std::string text;
  for (int i = 1; i <= 1000; ++i) text += std::string(23, 'a' + i % 26) + "\n";  // 30 characters numbered
  g.write("big.txt", text);
  auto first = use("read", {{"path", "big.txt"}});
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, ::testing::StartsWith("    1 " + std::string(23, 'b') + "\n    2 "));
  // The window is 12000 numbered characters (400 lines); 30000 − 12000 = 18000 remain.
  EXPECT_THAT(*first, ::testing::EndsWith("\n… 18000 more characters; read again with start=12000"));
  auto middle = use("read", {{"path", "big.txt"}, {"start", 29990}});
  EXPECT_EQ(*middle, std::string(9, 'm') + "\n");
  // A start past the end gives an empty result, and a negative start reads from the beginning.
  EXPECT_EQ(*use("read", {{"path", "big.txt"}, {"start", 99999}}), "");
  EXPECT_THAT(*use("read", {{"path", "big.txt"}, {"start", -5}}), ::testing::StartsWith("    1 "));
  EXPECT_THAT(use("read", {{"path", "nope.txt"}}).error().message(), ::testing::StartsWith("nope.txt: "));
}

TEST_F(Tools, WriteMakesFoldersSearchFindsAndOthersAreRefused) {
  EXPECT_EQ(*use("write", {{"path", "docs/a/b/new.md"}, {"content", "Hello Search\n"}}), "wrote docs/a/b/new.md");
  EXPECT_EQ(g.read("docs/a/b/new.md"), "Hello Search\n");
  // "Hello Search\n" is 13 bytes.
  EXPECT_EQ(notes, std::vector<std::string>{"wrote docs/a/b/new.md (13 bytes)"});
  // The new file is added to git before searching.
  g.git("add -A");
  // The query is trimmed and matches regardless of case; a hit reads as path:line:text.
  EXPECT_EQ(*use("search", {{"query", " hello search "}}), "docs/a/b/new.md:1:Hello Search");
  EXPECT_EQ(*use("search", {{"query", "absent words"}}), "(no matches)");
  EXPECT_EQ(use("search", {{"query", " "}}).error().message(), "search needs `query`");
  EXPECT_EQ(use("shell", {{"command", "ls"}}).error().message(),
            "`shell` is not a tool here. Tools: list, read, search, patch, write, test, finish.");
  EXPECT_EQ(use("write", {{"path", ".git/config"}, {"content", "x"}}).error().message(), ".git is off limits");
}

}  // namespace
}  // namespace velmor::code
