/*
 * Tests how recall picks and ranks memories and procedures for a query, and how Recall turns its
 * picks into prompt text. It also covers how mark_used records that picks were used, and how site
 * notes are matched to a host. Each MindTest case first writes lists with store, then calls mind_
 * methods and compares the ids, fields or file bytes that come back. Later cases check that recall
 * sees files changed by another Mind on the same directory. They also check that mark_used leaves
 * unmarked lists and unmarked records byte for byte as they were.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/clock.h"
#include "mind_fixture.h"

namespace velmor::mind {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Not;
using testing::memory;
using testing::MindTest;
using testing::procedure;
using testing::slurp;

// Keeps list order, so comparing the result checks both which records recall picked and how it
// ranked them.
std::vector<std::string> ids_of(const std::vector<Memory>& items) {
  std::vector<std::string> out;
  for (const auto& m : items) out.push_back(m.id);
  return out;
}

// The same for procedures; the overload is chosen by element type.
std::vector<std::string> ids_of(const std::vector<Procedure>& items) {
  std::vector<std::string> out;
  for (const auto& p : items) out.push_back(p.id);
  return out;
}

// Procedures about other things, so that shared words carry weight.
std::vector<Procedure> unrelated_procedures() {
  // Words such as "open", "the" and "site" occur in every filler, so they get a low idf, while
  // words like "train" or "fares" occur only in the procedure under test.
  return {procedure("p_f1", "Renew the library loan", "a loan is due", {"open the library site"}),
          procedure("p_f2", "Pay the electricity bill", "a bill arrives", {"open the bank site"}),
          procedure("p_f3", "Order groceries", "the fridge is empty", {"open the grocery site"}),
          procedure("p_f4", "Check parcel tracking", "a parcel is late", {"open the courier site"})};
}

TEST_F(MindTest, ProfileAndPreferenceComeFirstForAnyQuery) {
  // Kind decides the lead, not confidence: m_fact and m_other at 1.0 still trail the 0.9
  // preference and the 0.2 profiles.
  store(std::vector<Memory>{
      memory("m_fact", "fact", "Home airport is Boston Logan", 1.0),
      memory("m_outcome", "outcome", "Cheapest Boston flight was 212 dollars", 0.9),
      memory("m_name", "profile", "Name: Yorrin", 0.2),
      memory("m_other", "fact", "Keeps invoices in the Dropbox folder", 1.0),
      memory("m_pref", "preference", "Prefers aisle seats", 0.9),
      memory("m_low", "profile", "Lives in Marrowby, TL", 0.2),
  });
  // The second argument caps the memories returned and the third caps the procedures; 12 leaves
  // room for all six memories here.
  auto recall = mind_.recall("cheapest flights to Boston", 12, 3);
  // Preference (confidence 0.9) beats the two profiles (0.2), which keep
  // their file order; the facts about Boston follow; the invoice fact and
  // nothing else unrelated is left out.
  EXPECT_EQ(ids_of(recall.memories),
            (std::vector<std::string>{"m_pref", "m_name", "m_low", "m_outcome", "m_fact"}));

  // A query sharing no word still gets the preference and both profiles, because they are returned
  // whether or not they match.
  auto unrelated = mind_.recall("write a poem about autumn", 12, 3);
  EXPECT_EQ(ids_of(unrelated.memories), (std::vector<std::string>{"m_pref", "m_name", "m_low"}));
  // With a memory cap of 2, the cut drops m_low, the last of the three leading records.
  EXPECT_EQ(ids_of(mind_.recall("poem", 2, 0).memories),
            (std::vector<std::string>{"m_pref", "m_name"}));
}

TEST_F(MindTest, SiteNotesAreRecalledOnlyWhenTheQueryNamesTheirHost) {
  // m_nohost has no dotted host before its colon, so no query can name its host.
  store(std::vector<Memory>{
      memory("m_site", "site", "flights.example.com: the date fields are comboboxes", 0.5),
      memory("m_nohost", "site", "somewhere: click the blue button", 0.5),
  });
  // The host is matched without regard to case: "Flights.Example.com" finds the note about
  // "flights.example.com".
  EXPECT_EQ(ids_of(mind_.recall("Check Flights.Example.com for a fare to Oslo", 5, 0).memories),
            std::vector<std::string>{"m_site"});
  // Sharing words is not enough without the host.
  EXPECT_TRUE(mind_.recall("the date fields on flights example", 5, 0).memories.empty());
}

TEST_F(MindTest, ProcedureNeedsTwoSharedWordsUnlessTheQueryIsShort) {
  // The fillers make "train" and "fares" rare words, so matching them counts.
  auto all = unrelated_procedures();
  all.push_back(procedure("p_train", "Compare train fares", "a rail trip is planned",
                          {"open the rail site", "search the train route", "sort the fares"}));
  store(all);
  // Three query tokens, one shared: not recalled.
  EXPECT_TRUE(mind_.recall("train timetable tomorrow", 5, 3).procedures.empty());
  // Two shared: recalled.
  EXPECT_EQ(ids_of(mind_.recall("train fares tomorrow", 5, 3).procedures),
            std::vector<std::string>{"p_train"});
  // One or two tokens, one shared: may be recalled.
  EXPECT_EQ(ids_of(mind_.recall("train", 5, 3).procedures), std::vector<std::string>{"p_train"});
  // Two query tokens still count as a short query, so one shared word is enough.
  EXPECT_EQ(ids_of(mind_.recall("train timetable", 5, 3).procedures),
            std::vector<std::string>{"p_train"});
  // A procedure cap of 0 returns none, even with two shared words.
  EXPECT_TRUE(mind_.recall("train fares", 5, 0).procedures.empty());
}

TEST_F(MindTest, DemotedProcedureIsNeverRecalled) {
  auto all = unrelated_procedures();
  // With 9 successes and a text that holds nearly every query word, this procedure would otherwise
  // rank first.
  all.push_back(procedure("p_train", "Compare train fares", "a rail trip is planned",
                          {"search the train fares"}, 9));
  // The demoted flag alone keeps it out.
  all.back().demoted = true;
  store(all);
  EXPECT_TRUE(mind_.recall("compare train fares rail trip", 5, 3).procedures.empty());
}

TEST_F(MindTest, ProcedureScoreIsWeighedBySuccessAndFailure) {
  auto all = unrelated_procedures();
  // Builds procedures with identical text so that only the success and failure counts differ.
  auto same = [](std::string id, std::uint32_t successes, std::uint32_t failures) {
    auto p = procedure(std::move(id), "Compare train fares", "a rail trip is planned",
                       {"search the train fares"}, successes);
    p.failures = failures;
    return p;
  };
  // Equal texts: the order can only come from (s + 1) / (s + f + 2).
  all.push_back(same("p_untried", 0, 0));    // 1/2
  // 3 successes and 1 failure: (3 + 1) / (3 + 1 + 2) = 4/6.
  all.push_back(same("p_mixed", 3, 1));      // 4/6
  all.push_back(same("p_reliable", 9, 0));   // 10/11
  store(all);
  // The expected order follows 10/11 ≈ 0.91 > 4/6 ≈ 0.67 > 1/2.
  EXPECT_EQ(ids_of(mind_.recall("compare train fares", 5, 3).procedures),
            (std::vector<std::string>{"p_reliable", "p_mixed", "p_untried"}));
}

TEST_F(MindTest, WeakProcedureMatchStaysUnderTheThreshold) {
  auto all = unrelated_procedures();
  // This filler also holds "fare", so the query word is not unique to p_long and its idf is lower.
  all.push_back(procedure("p_refund", "Claim a bus fare refund", "a bus was cancelled", {"x"}));
  // Ten steps make p_long a long document, and BM25 length normalisation lowers its score for
  // that.
  all.push_back(procedure("p_long", "Compare train fares", "a rail trip is planned",
                          {"open the rail site", "type the origin station", "type the destination",
                           "pick the date", "search", "sort by price", "note the three cheapest",
                           "check the return leg", "write them down", "tell the person"},
                          3));
  // With 3 successes this gives the weight (3 + 1) / (3 + 1 + 2) = 4/6.
  all.back().failures = 1;
  store(all);
  // Work out the plain BM25 score the way recall does, to check the premise.
  std::vector<TokenList> docs;
  for (const auto& p : all) {
    // Each document is the title, then "when", then every step's tokens appended in order.
    auto doc = tokens(p.title + " " + p.when + " ");
    for (const auto& s : p.steps)
      for (auto& t : tokens(s)) doc.push_back(t);
    docs.push_back(doc);
  }
  double total = 0;
  for (const auto& d : docs) total += static_cast<double>(d.size());
  // The average document length is the total token count divided by the six documents; idf comes
  // from all six.
  const double s = bm25(tokens("fare"), docs.back(), idf_table(docs), total / docs.size());
  // The two asserts place the plain score so that weight 4/6 leaves it at or below 0.5, while
  // weight 99/100 lifts it above.
  ASSERT_GT(s * 99 / 100, 0.5);
  ASSERT_LE(s * 4 / 6, 0.5);
  EXPECT_THAT(ids_of(mind_.recall("fare", 5, 3).procedures), Not(Contains("p_long")));

  // (98 + 1) / (98 + 0 + 2) = 99/100, enough to clear 0.5.
  all.back().successes = 98;  // weight 99/100
  all.back().failures = 0;
  // Storing again replaces the whole list, so recall scores the new counts.
  store(all);
  EXPECT_THAT(ids_of(mind_.recall("fare", 5, 3).procedures), Contains("p_long"));
}

TEST_F(MindTest, EmptyFilesRecallNothing) {
  // Nothing was stored, so both lists are empty and both prompts are empty strings.
  auto recall = mind_.recall("anything at all", 12, 3);
  EXPECT_TRUE(recall.memories.empty());
  EXPECT_TRUE(recall.procedures.empty());
  EXPECT_EQ(recall.memories_prompt(), "");
  EXPECT_EQ(recall.plan_prompt(), "");
}

TEST(RecallPrompts, MemoriesAndPlanTexts) {
  // The Recall is built by hand; no stored files are involved.
  Recall r;
  r.memories = {memory("m_1", "profile", "Name: Yorrin"),
                memory("m_2", "outcome", "Cheapest fare was 212 dollars"),
                memory("m_3", "outcome", "An older outcome")};
  auto best = procedure("p_1", "Find cheap flights", "a flight is needed",
                        {"open the flight search", "sort by price"}, 1);
  best.sites = {"flights.example.com", "air.example.org"};
  // List order, not success count, picks the plan: p_1 with 1 success leads it, and p_2 with 4 is
  // only mentioned after it.
  r.procedures = {best, procedure("p_2", "Book a hotel", "a stay is needed", {"x"}, 4)};

  // Memories appear in list order, each line tagged with its kind.
  EXPECT_EQ(r.memories_prompt(),
            "What you know about this person (use quietly, do not recite):\n"
            "- [profile] Name: Yorrin\n"
            "- [outcome] Cheapest fare was 212 dollars\n"
            "- [outcome] An older outcome\n");
  // The closing line quotes the first outcome memory; the profile memory and the later outcome do
  // not appear in the plan.
  EXPECT_EQ(r.plan_prompt(),
            "Plan from last time (\"Find cheap flights\", worked 1 time; follow it, skip steps "
            "that do not apply):\n"
            "1. open the flight search\n"
            "2. sort by price\n"
            "Sites: flights.example.com, air.example.org\n"
            "Also worked once: Book a hotel (a stay is needed)\n"
            "Last time a job like this ended with: Cheapest fare was 212 dollars\n");

  // Singular "time" turns plural at 2. With no sites, no memories and one procedure, the Sites,
  // Also and closing lines are all dropped.
  r.procedures.resize(1);
  r.procedures[0].successes = 2;
  r.procedures[0].sites.clear();
  r.memories.clear();
  EXPECT_EQ(r.plan_prompt(),
            "Plan from last time (\"Find cheap flights\", worked 2 times; follow it, skip steps "
            "that do not apply):\n"
            "1. open the flight search\n"
            "2. sort by price\n");
  // With no procedures the closing outcome line alone makes up the plan prompt.
  r.procedures.clear();
  r.memories = {memory("m_2", "outcome", "Done in four steps")};
  EXPECT_EQ(r.plan_prompt(), "Last time a job like this ended with: Done in four steps\n");
}

TEST_F(MindTest, MarkUsedCountsMemoriesAndStampsProcedures) {
  store(std::vector<Memory>{memory("m_1", "profile", "Name: Yorrin"),
                            memory("m_2", "fact", "Home airport is Boston Logan")});
  store(std::vector<Procedure>{procedure("p_1", "Find cheap flights", "flying", {"search"}, 2)});
  Recall r;
  r.memories = {memory("m_1", "profile", "Name: Yorrin")};
  r.procedures = {procedure("p_1", "Find cheap flights", "flying", {"search"}, 2)};
  // Each call adds one to uses of every memory in the Recall and stamps last_used, so two calls
  // give 2.
  ASSERT_TRUE(mind_.mark_used(r));
  ASSERT_TRUE(mind_.mark_used(r));
  auto stored = mind_.memories();
  EXPECT_EQ(stored[0].uses, 2u);
  ASSERT_TRUE(stored[0].last_used);
  // The stamp must parse as an RFC 3339 time.
  EXPECT_TRUE(core::parse_rfc3339(*stored[0].last_used));
  // m_2 was not in the Recall, so it keeps no uses and no stamp.
  EXPECT_EQ(stored[1].uses, 0u);
  EXPECT_FALSE(stored[1].last_used);
  auto procs = procedures();
  EXPECT_TRUE(procs[0].last_used);
  // Procedures are only stamped; mark_used does not change their success count.
  EXPECT_EQ(procs[0].successes, 2u);
}

TEST_F(MindTest, MarkUsedWithAnEmptyRecallWritesNothing) {
  // An empty Recall does not even create the memory directory.
  ASSERT_TRUE(mind_.mark_used(Recall{}));
  EXPECT_FALSE(fs::exists(mind_.dir()));
}

// A list none of whose entries were recalled is not rewritten (it is the
// costliest write of a job's end).
TEST_F(MindTest, MarkUsedLeavesAListWithNothingRecalledAlone) {
  store(std::vector<Memory>{memory("m_1", "profile", "Name: Yorrin")});
  store(std::vector<Procedure>{procedure("p_1", "Find cheap flights", "flying", {"search"}, 2)});
  // Both modification time and bytes are checked, because a rewrite with equal bytes would still
  // move the time.
  auto before = fs::last_write_time(mind_.procedures_file());
  std::string bytes = slurp(mind_.procedures_file());
  Recall r;
  r.memories = {memory("m_1", "profile", "Name: Yorrin")};
  // The pause lets any rewrite show in the modification time, even on file systems with coarse
  // timestamps.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(mind_.mark_used(r));
  EXPECT_EQ(mind_.memories()[0].uses, 1u);
  EXPECT_EQ(fs::last_write_time(mind_.procedures_file()), before);
  EXPECT_EQ(slurp(mind_.procedures_file()), bytes);
}

// Marking re-encodes only the marked records; the file must still be laid
// out exactly as writing the whole list lays it out, and the records not
// marked keep their bytes.
TEST_F(MindTest, MarkUsedRewritesTheMarkedRecordsInTheListsOwnLayout) {
  // m_2 holds a quote and a newline, so re-encoding it alone must escape them exactly as a full
  // write does.
  std::vector<Memory> stored = {memory("m_1", "profile", "Name: Yorrin"),
                                memory("m_2", "fact", "Home airport is \"Logan\"\nin Boston"),
                                memory("m_3", "fact", "Prefers aisle seats")};
  store(stored);
  std::vector<Procedure> procs = {procedure("p_1", "Find cheap flights", "flying", {"search"}),
                                  procedure("p_2", "Book a hotel", "travel", {})};
  // A run record gives the procedures file a nested array whose layout must also match a full
  // write.
  procs[0].runs = {{"2025-03-01T09:15:02+00:00", 12, 0.5, std::nullopt}};
  store(procs);
  const std::string before = slurp(mind_.memories_file());
  (void)mind_.recall("aisle", 12, 3);  // the lists as a job reads them first

  // Two rounds, so the second mark works on a file that the first one already rewrote.
  for (int round = 0; round < 2; ++round) {
    Recall r;
    r.memories = {stored[1]};
    r.procedures = {procs[0]};
    ASSERT_TRUE(mind_.mark_used(r));
  }
  auto whole = [](const auto& items) {  // as a fresh write of the whole list lays it out
    velmor::testing::TempDir other;
    // write_list into a fresh directory gives the reference bytes for the same records.
    EXPECT_TRUE(write_list(other.path() / "list.json", items));
    return slurp(other.path() / "list.json");
  };
  auto now = mind_.memories();
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[1].uses, 2u);
  // The unmarked records compare equal to what was first stored.
  EXPECT_EQ(now[0], stored[0]);
  EXPECT_EQ(now[2], stored[2]);
  // The whole file equals a fresh write of its current records.
  EXPECT_EQ(slurp(mind_.memories_file()), whole(now));
  EXPECT_EQ(slurp(mind_.procedures_file()), whole(procedures()));
  EXPECT_TRUE(procedures()[0].last_used);
  EXPECT_FALSE(procedures()[1].last_used);
  // The first and last records are byte for byte what they were.
  const std::string after = slurp(mind_.memories_file());
  // Everything before m_2's record is unchanged.
  EXPECT_EQ(after.substr(0, before.find("m_2")), before.substr(0, before.find("m_2")));
  // Stepping back 12 characters covers the opening brace, the newline, four spaces of indent and
  // `"id": ` (6 characters), so the suffix starts at m_3's opening brace.
  EXPECT_TRUE(after.ends_with(before.substr(before.find("\"m_3\"") - 12)));
}

// Lists are kept parsed between reads; a file another process replaced, or
// rewrote in place, is read again.
TEST_F(MindTest, RecallSeesFilesChangedBehindItsBack) {
  // The first recall reads and keeps the parsed list.
  store(std::vector<Memory>{memory("m_1", "fact", "Prefers aisle seats")});
  EXPECT_EQ(ids_of(mind_.recall("aisle seats", 12, 3).memories), std::vector<std::string>{"m_1"});

  // A second Mind on the same directory replaces the file through write_list.
  Mind other(mind_.dir());  // as another process would
  ASSERT_TRUE(write_list(other.memories_file(),
                         std::vector<Memory>{memory("m_2", "fact", "Prefers window seats")}));
  EXPECT_EQ(ids_of(mind_.recall("aisle seats", 12, 3).memories), std::vector<std::string>{"m_2"});

  // put rewrites the same path in place; the record has only the required keys.
  testing::put(mind_.memories_file(),
               R"([{"id": "m_3", "kind": "fact", "text": "Aisle seats on long flights",)"
               R"( "created_at": "2025-01-01T00:00:00+00:00"}])");
  EXPECT_EQ(ids_of(mind_.recall("aisle seats", 12, 3).memories), std::vector<std::string>{"m_3"});
  // memories() sees the rewritten contents too, not the kept copy.
  EXPECT_EQ(mind_.memories().at(0).text, "Aisle seats on long flights");

  // Once the file is gone, recall returns no memories.
  fs::remove(mind_.memories_file());
  EXPECT_TRUE(mind_.recall("aisle seats", 12, 3).memories.empty());
}

TEST_F(MindTest, SiteNotesMatchTheHostAndItsSubdomainsBestFirst) {
  // m_1 has padded text that must come back trimmed. m_2 names the host through a full address
  // with scheme, www and path. m_3, m_4 and m_5 must not match: another host, no colon after the
  // host, and a kind other than site.
  std::vector<Memory> notes = {
      memory("m_1", "site", "example.com:  cookie banner: press Reject all ", 0.5),
      memory("m_2", "site", "https://www.Example.com/flights: results load after 3 s", 0.6),
      memory("m_3", "site", "another.test: unrelated", 1.0),
      memory("m_4", "site", "example.com/no-colon-here", 1.0),
      memory("m_5", "fact", "example.com: not a site note", 1.0),
  };
  notes[0].uses = 4;  // 0.5 + 0.2 beats 0.6
  // Six more low-confidence notes bring the matches to eight, above the six that come back.
  for (int i = 0; i < 6; ++i)
    notes.push_back(memory("m_x" + std::to_string(i), "site", "example.com: note " + std::to_string(i), 0.1));
  store(notes);

  auto found = mind_.site_notes("  WWW.example.com ");
  ASSERT_EQ(found.size(), 6u);
  EXPECT_EQ(found[0], "cookie banner: press Reject all");
  EXPECT_EQ(found[1], "results load after 3 s");
  // The six 0.1 notes tie, so the first in file order comes next.
  EXPECT_EQ(found[2], "note 0");
  // A subdomain of example.com gets the same notes.
  EXPECT_EQ(mind_.site_notes("mail.example.com").size(), 6u);
  // The note's host must be a suffix of the asked-for host, not a prefix of it.
  EXPECT_TRUE(mind_.site_notes("example.com.other.test").empty());
  // The match must fall on a dot, so "notexample.com" does not match.
  EXPECT_TRUE(mind_.site_notes("notexample.com").empty());
  EXPECT_TRUE(mind_.site_notes("example.org").empty());
}

TEST(HostOf, TakesTheHostOfAnAddress) {
  // Each case gives an address and the host expected, or nullopt where none is taken.
  const struct {
    const char* url;
    std::optional<std::string> want;
  } cases[] = {
      {"https://www.Example.com/path?q=1", "www.example.com"},
      {" http://user:pw@Sub.Example.com:8080/x ", "sub.example.com"},
      {"https://example.com#frag", "example.com"},
      {"https://example.com?x=a@b", "example.com"},
      {"https://localhost:3000/", std::nullopt},
      {"example.com/path", std::nullopt},
      {"about:blank", std::nullopt},
      {"file:///tmp/x.html", std::nullopt},
  };
  // Scheme, user info, port, path, query and fragment are removed and the host is lowercased.
  // localhost, scheme-less text, about: and file: addresses give nullopt.
  for (const auto& c : cases) EXPECT_EQ(host_of(c.url), c.want) << c.url;
}

TEST(HostOfNote, TakesTheHostASiteNoteIsAbout) {
  // Each case gives a note text and the host expected, or nullopt.
  const struct {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"google.com: on Flights, type the date", "google.com"},
      {"  HTTPS://WWW.Google.com/travel: note", "google.com"},
      {"http://shop.example.co.uk : wait for the cart", "shop.example.co.uk"},
      {"booking-site.example/path: x", "booking-site.example"},
      {"somewhere: no dot before the colon", std::nullopt},
      {"two words.com: note", std::nullopt},
      {"exämple.com: note", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(host_of_note(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace velmor::mind
