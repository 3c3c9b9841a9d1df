/*
 * Drives memory_command, which lists a mind's contents or forgets entries, against a mind stored
 * in a temporary home. The fixture points VELMOR_HOME at a fresh directory and opens a Mind on its
 * memory subdirectory, so what the tests write through mind_ is what the command reads. Each test
 * seeds memories, procedures and a journal with write_list or journal_append, calls run with no id
 * to list or with an id to forget, then checks the printed text and the files left behind. The
 * last test checks that a rewrite after forgetting uses the writer's own layout for each of three
 * hand-written layouts.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "mind_fixture.h"
#include "support/env_guard.h"

namespace velmor::mind {
namespace {

using testing::memory;
using testing::procedure;
using testing::slurp;

class MemoryCommand : public ::testing::Test {
 protected:
  // The variable is set before any command runs, so memory_command with a default Config resolves
  // the same home as mind_, whose dir() the listing prints.
  MemoryCommand() { env_.set("VELMOR_HOME", home_.path().string()); }

  // Clears the stream first so out_ holds only this call's output; no value lists, any value
  // forgets.
  Result<void> run(const std::optional<std::string>& forget) {
    out_.str("");
    return memory_command(Config{}, forget, out_);
  }

  velmor::testing::CleanEnv env_;
  velmor::testing::TempDir home_;
  // Declared after home_, so home_ is already built when its path is used here.
  Mind mind_{home_.path() / "memory"};
  std::ostringstream out_;
};

TEST_F(MemoryCommand, ListsMemoriesAndProceduresButNotTheJournal) {
  auto m = memory("m_0123456789", "preference", "Prefers aisle seats", 0.7);
  auto sure = memory("m_abcdefabcd", "site", "google.com: type the date", 1.0);
  // A nonzero use count shows the listing prints the stored count; confidence prints with two
  // decimals, 0.7 as 0.70.
  sure.uses = 12;
  ASSERT_TRUE(write_list(mind_.memories_file(), std::vector<Memory>{m, sure}));
  auto p = procedure("p_0123456789", "Find cheap flights", "a flight is needed",
                     {"open the flight search", "sort by price"}, 3);
  p.failures = 1;
  ASSERT_TRUE(write_list(mind_.procedures_file(), std::vector<Procedure>{p}));
  // Written so the expected output can show the journal title never appears in the listing.
  ASSERT_TRUE(mind_.journal_append({"s_1", "Secret journal title", "browse", "done", {}}));

  ASSERT_TRUE(run(std::nullopt));
  EXPECT_EQ(out_.str(), mind_.dir().string() +
                            "\n"
                            "\n2 memories\n"
                            "  m_0123456789  [preference] Prefers aisle seats  (confidence 0.70, used 0)\n"
                            "  m_abcdefabcd  [site] google.com: type the date  (confidence 1.00, used 12)\n"
                            "\n1 procedures\n"
                            "  p_0123456789  Find cheap flights  (worked 3, failed 1)\n"
                            "      when: a flight is needed\n"
                            "      1. open the flight search\n"
                            "      2. sort by price\n");
}

TEST_F(MemoryCommand, ListsAnEmptyHome) {
  ASSERT_TRUE(run(std::nullopt));
  EXPECT_EQ(out_.str(), mind_.dir().string() + "\n\n0 memories\n\n0 procedures\n");
  // Listing an empty home prints zero counts yet creates no directory.
  EXPECT_FALSE(std::filesystem::exists(mind_.dir()));
}

TEST_F(MemoryCommand, ForgetsOneEntryOrEverything) {
  ASSERT_TRUE(write_list(mind_.memories_file(),
                         std::vector<Memory>{memory("m_1", "fact", "one"), memory("m_2", "fact", "two")}));
  ASSERT_TRUE(write_list(mind_.procedures_file(),
                         std::vector<Procedure>{procedure("p_1", "Chore", "weekly", {"do it"})}));
  ASSERT_TRUE(mind_.journal_append({"s_1", "Job", "browse", "done", {}}));

  ASSERT_TRUE(run("p_1"));
  EXPECT_EQ(out_.str(), "forgot p_1\n");
  EXPECT_TRUE(read_list<Procedure>(mind_.procedures_file()).empty());

  // An unknown id fails, and since run cleared out_ first, the empty stream shows nothing was
  // printed.
  auto missing = run("m_9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "no memory or procedure with id m_9");
  EXPECT_EQ(out_.str(), "");

  // Only the exact word is "everything".
  auto upper = run("ALL");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().to_string(), "no memory or procedure with id ALL");
  // The failed uppercase attempt removed no memory.
  EXPECT_EQ(mind_.memories().size(), 2u);

  // Only the exact word "all" empties all three files, the journal included, to an empty list.
  ASSERT_TRUE(run("all"));
  EXPECT_EQ(out_.str(), "forgot everything in " + mind_.dir().string() + "\n");
  EXPECT_EQ(slurp(mind_.memories_file()), "[]");
  EXPECT_EQ(slurp(mind_.procedures_file()), "[]");
  EXPECT_EQ(slurp(mind_.journal_file()), "[]");
}

// A file someone edited by hand reads as any JSON does, but what velmor
// writes back is its own layout throughout, the records it kept included.
TEST_F(MemoryCommand, ForgettingRewritesAHandEditedFileInTheStoredLayout) {
  // m1 has every field, m2 leaves out confidence, last_used and uses, and m3 puts spaces after
  // separators; all three must still read as memories.
  const std::string m1 =
      R"({"id":"m_1","kind":"fact","text":"one","confidence":0.5,"source_session":null,)"
      R"("created_at":"2025-01-01T00:00:00+00:00","last_used":null,"uses":0})";
  const std::string m2 = R"({"id":"m_2","kind":"fact","text":"two",)"
                         R"("created_at":"2025-01-01T00:00:00+00:00"})";
  const std::string m3 =
      R"({"id": "m_3", "kind": "fact", "text": "three", "confidence": 0.5,)"
      R"( "created_at": "2025-01-01T00:00:00+00:00"})";
  // p1 carries a recorded run, so the rewrite has to keep the run history of the procedures it
  // keeps.
  const std::string p1 = R"({"id":"p_1","title":"Chore","when":"weekly","steps":["do it"],)"
                         R"("created_at":"2025-01-01T00:00:00+00:00",)"
                         R"("runs":[{"at":"2025-01-02T00:00:00+00:00","steps":4,"usd":0.25}]})";
  const std::string p2 = R"({"id":"p_2","title":"Other","when":"daily","steps":[],)"
                         R"("created_at":"2025-01-01T00:00:00+00:00"})";
  // Adds a line break and one indent unit after each comma, brace and bracket; none of the
  // records' strings contain these characters, so only whitespace changes and the JSON stays
  // valid.
  auto indented = [](std::string text, const std::string& unit) {
    std::string out;
    for (char c : text) {
      out += c;
      if (c == ',' || c == '{' || c == '[') out += "\n" + unit;
    }
    return out;
  };
  const struct {
    const char* name;
    std::string memories;
    std::string procedures;
  } layouts[] = {
      {"compact", "[" + m1 + "," + m2 + "," + m3 + "]", "[" + p1 + "," + p2 + "]"},
      {"four spaces and line feeds", "[\n    " + indented(m1, "    ") + ",\n    " +
                                         indented(m2, "    ") + ",\n    " +
                                         indented(m3, "    ") + "\n]\n",
       "[\n    " + indented(p1, "    ") + ",\n    " + indented(p2, "    ") + "\n]\n"},
      {"tabs and carriage returns", "[\r\n\t" + m1 + ",\r\n\t" + m2 + ",\r\n\t" +
                                        m3 + "\r\n]",
       "[\r\n\t" + p1 + ",\r\n\t" + p2 + "\r\n]"},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    // Both files are overwritten on each pass, so every layout starts from the same three memories
    // and two procedures.
    testing::put(mind_.memories_file(), layout.memories);
    testing::put(mind_.procedures_file(), layout.procedures);
    ASSERT_EQ(mind_.memories().size(), 3u);  // read (and kept) before the write
    // Forgetting one memory and one procedure forces both files to be rewritten.
    ASSERT_TRUE(run("m_2"));
    ASSERT_TRUE(run("p_2"));

    // The writer's own form of what is left, written to a file of its own.
    const auto memories = mind_.memories();
    const auto procedures = read_list<Procedure>(mind_.procedures_file());
    ASSERT_EQ(memories.size(), 2u);
    ASSERT_EQ(procedures.size(), 1u);
    ASSERT_EQ(procedures[0].runs.size(), 1u);
    // write_list into a separate directory gives the reference bytes for the remaining records;
    // matching them shows the rewritten files no longer keep the hand-edited layout.
    velmor::testing::TempDir other;
    ASSERT_TRUE(write_list(other.path() / "memories.json", memories));
    ASSERT_TRUE(write_list(other.path() / "procedures.json", procedures));
    EXPECT_EQ(slurp(mind_.memories_file()), slurp(other.path() / "memories.json"));
    EXPECT_EQ(slurp(mind_.procedures_file()), slurp(other.path() / "procedures.json"));
    // The stored layout is checked directly as two-space indentation with one key per line, so the
    // comparison above cannot pass with both files in the input's layout.
    EXPECT_TRUE(slurp(mind_.memories_file()).starts_with("[\n  {\n    \"id\": \"m_1\",\n"));
  }
}

}  // namespace
}  // namespace velmor::mind
