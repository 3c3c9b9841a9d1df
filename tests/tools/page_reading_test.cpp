#include "tools/page_reading.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "core/utf8.h"
#include "mind/text_rank.h"
#include "tools/page_ranking.h"

namespace velmor::tools {
namespace {

using nlohmann::json;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::size_t chars(std::string_view s) { return core::char_count(s); }

TEST(Truncate, CutsByCharactersAndMarksTheCut) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc…"},
      {"", 0, ""},
      {"x", 0, "…"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9…"},              // ééé
      {"a\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2, "a\xF0\x9F\x98\x80…"},    // emoji are one each
      {"\xE2\x82\xAC\xE2\x82\xAC", 2, "\xE2\x82\xAC\xE2\x82\xAC"},        // €€ fits
  };
  for (const auto& c : cases) EXPECT_EQ(truncate(c.text, c.limit), c.expected) << c.text;

  auto long_text = repeat("\xC3\xA9", 12001);
  auto cut = truncate(long_text, 12000);
  EXPECT_EQ(chars(cut), 12001u);
  EXPECT_TRUE(cut.ends_with("\xC3\xA9…"));
  EXPECT_TRUE(core::is_valid_utf8(cut));
}

TEST(PageUrl, TakesTheFirstNonEmptyPageUrlLine) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {"### Page\n- Page URL: https://a.test/x\n- Page Title: A", "https://a.test/x"},
      {"  - Page URL:   https://b.test/  \r\n", "https://b.test/"},
      {"- Page URL:\n- Page URL: https://c.test/", "https://c.test/"},
      {"- Page URL:", std::nullopt},
      {"- Page Title: nothing", std::nullopt},
      {"text - Page URL: https://d.test/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(page_url(c.text), c.expected) << c.text;
}

TEST(BriefArgs, ShowsTheTellingMemberOrCompactJson) {
  struct Case {
    json args;
    std::string expected;
  } cases[] = {
      {nullptr, ""},
      {json::object(), ""},
      {{{"url", "https://a.test"}, {"text", "hi"}}, "https://a.test"},
      {{{"time", 3}, {"query", "flights"}}, "flights"},
      {{{"element", "Log in"}, {"ref", "e3"}}, "Log in"},
      {{{"question", "Which date?"}}, "Which date?"},
      {{{"ref", "e3"}}, R"({"ref":"e3"})"},
      {json::array({1, 2}), "[1,2]"},
      {"plain", R"("plain")"},
      {{{"text", repeat("\xC3\xA9", 200)}}, repeat("\xC3\xA9", 160) + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(brief_args(c.args), c.expected) << c.args.dump();

  auto compact = brief_args({{"fields", repeat("x", 300)}});
  EXPECT_EQ(chars(compact), 161u);
  EXPECT_TRUE(compact.starts_with(R"({"fields":"xxx)"));
}

// A snapshot shaped like the browser server's: a page header, a tree of
// links and text, with a few controls and job words spread through it.
struct SnapshotShape {
  std::size_t links = 300;
  std::size_t first_ref_line = 3;  // lines of plain header before the tree
  std::size_t job_every = 0;       // every n-th link mentions "invoice"
  std::size_t controls = 5;
};

std::string make_snapshot(const SnapshotShape& shape) {
  std::string out = "### Page\n- Page URL: https://shop.test/\n- Page Title: Shop\n";
  for (std::size_t i = 3; i < shape.first_ref_line; ++i) out += "plain header line\n";
  out += "- generic [ref=e1]:\n";
  for (std::size_t i = 0; i < shape.links; ++i) {
    bool job = shape.job_every && i % shape.job_every == 0;
    out += fmt::format("  - link \"{} {}\" [ref=e{}]\n", job ? "Invoice" : "Story", i, i + 10);
  }
  for (std::size_t i = 0; i < shape.controls; ++i)
    out += fmt::format("  - button \"Action {}\" [ref=b{}]\n", i, i);
  return out;
}

std::size_t line_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

TEST(FocusSnapshot, LeavesSmallOrUnfocusedSnapshotsAlone) {
  auto two_hundred = make_snapshot({.links = 195, .controls = 1});
  ASSERT_EQ(line_count(two_hundred), 200u);
  EXPECT_EQ(focus_snapshot(two_hundred, "invoice"), two_hundred);

  auto big = make_snapshot({.links = 197});
  ASSERT_GT(line_count(big), 200u);
  EXPECT_EQ(focus_snapshot(big, ""), big);
  EXPECT_EQ(focus_snapshot(big, "   "), big);
  EXPECT_EQ(focus_snapshot(big, "the and of a"), big);  // stop words only: no keywords
  EXPECT_EQ(focus_snapshot(big, "ing"), big);           // stems to nothing
}

TEST(FocusSnapshot, KeepsHeadControlsAndJobLinesAndMarksTheGaps) {
  auto snapshot = make_snapshot({.links = 300, .job_every = 50, .controls = 4});
  auto out = focus_snapshot(snapshot, "pay the invoices");
  // Head: 3 header lines, the first tree line and 29 more (links 0..28).
  EXPECT_NE(out.find("- Page URL: https://shop.test/\n"), std::string::npos);
  EXPECT_NE(out.find("\"Story 28\""), std::string::npos);
  EXPECT_EQ(out.find("\"Story 29\""), std::string::npos);
  for (int i : {50, 100, 250}) EXPECT_NE(out.find(fmt::format("\"Invoice {}\"", i)), std::string::npos);
  for (int i = 0; i < 4; ++i) EXPECT_NE(out.find(fmt::format("\"Action {}\"", i)), std::string::npos);

  // 33 head lines, invoices 50..250 (5), 4 buttons.
  std::size_t kept = 33 + 5 + 4;
  std::size_t total = line_count(snapshot);
  EXPECT_TRUE(out.ends_with(fmt::format(
      "\n({} of {} lines shown; every button, field and tab is here. {} links and text lines not "
      "about the job were left out; browser_find {{\"query\"}} finds any of them.)\n",
      kept, total, total - kept)));
  // One marker before each kept line that follows dropped ones: invoices 50,
  // 100, 150, 200, 250 and the first button.
  std::size_t markers = 0;
  for (auto at = out.find("  … (lines not about the job left out)\n"); at != std::string::npos;
       at = out.find("  … (lines not about the job left out)\n", at + 1))
    ++markers;
  EXPECT_EQ(markers, 6u);
  EXPECT_NE(out.find("\"Story 28\" [ref=e38]\n  … (lines not about the job left out)\n  - link \"Invoice 50\""),
            std::string::npos);
}

TEST(FocusSnapshot, SecondPassDropsFromTheBottomButNeverControls) {
  // 400 links all mentioning the job, controls at the very end.
  auto snapshot = make_snapshot({.links = 400, .job_every = 1, .controls = 20});
  auto out = focus_snapshot(snapshot, "invoice");
  auto summary = out.substr(out.rfind("\n("));
  EXPECT_TRUE(summary.starts_with("\n(160 of 424 lines shown;")) << summary;
  for (int i = 0; i < 20; ++i) EXPECT_NE(out.find(fmt::format("\"Action {}\"", i)), std::string::npos);
  // Head (33 lines) plus the top job lines survive; the bottom ones go.
  EXPECT_NE(out.find("\"Invoice 135\""), std::string::npos);
  EXPECT_EQ(out.find("\"Invoice 136\""), std::string::npos);
  EXPECT_EQ(out.find("\"Invoice 399\""), std::string::npos);
}

TEST(FocusSnapshot, ReturnsTheTextWhenLittleWouldBeDropped) {
  // 205 lines of which all but 9 are controls: kept + 10 >= total.
  std::string snapshot = "- generic [ref=e1]:\n";
  for (int i = 0; i < 195; ++i) snapshot += fmt::format("  - button \"B{}\" [ref=b{}]\n", i, i);
  for (int i = 0; i < 9; ++i) snapshot += fmt::format("  - text: filler {}\n", i);
  ASSERT_EQ(line_count(snapshot), 205u);
  EXPECT_EQ(focus_snapshot(snapshot, "invoice"), snapshot);
}

// Every line of an observation is a whole line of the snapshot, a gap
// marker or part of the closing note: nothing was split.
void expect_whole_lines(const std::string& out, const std::string& snapshot) {
  std::set<std::string> source;
  std::size_t from = 0;
  for (auto nl = snapshot.find('\n'); nl != std::string::npos; nl = snapshot.find('\n', from)) {
    source.insert(snapshot.substr(from, nl - from));
    from = nl + 1;
  }
  auto body = out.substr(0, out.rfind("\n("));
  from = 0;
  for (auto nl = body.find('\n'); nl != std::string::npos; nl = body.find('\n', from)) {
    auto line = body.substr(from, nl - from);
    EXPECT_TRUE(source.contains(line) || line == "  …" ||
                line == "  … (lines not about the job left out)")
        << "not a whole line: " << line;
    from = nl + 1;
  }
}

TEST(SnapshotObservation, FocusesTheWholeSnapshotBeforeCutting) {
  // 1,500 links (far past what one message holds) with the job's line near
  // the bottom: focusing the whole snapshot finds it and the result fits.
  auto snapshot = make_snapshot({.links = 1500, .controls = 4});
  snapshot += "  - text: Invoice 7731 is due on 3 March\n";
  for (int i = 0; i < 40; ++i) snapshot += fmt::format("  - link \"Footer {}\" [ref=f{}]\n", i, i);
  ASSERT_GT(chars(snapshot), 3 * kObservationChars);
  auto out = snapshot_observation(snapshot, "when is invoice 7731 due");
  EXPECT_LE(chars(out), kObservationChars);
  EXPECT_NE(out.find("  - text: Invoice 7731 is due on 3 March\n"), std::string::npos);
  // It fitted after focusing, so focusing's own closing line stands.
  EXPECT_NE(out.find("lines shown; every button, field and tab is here."), std::string::npos);
  expect_whole_lines(out, snapshot);

  // A snapshot that fits is left alone, whatever the focus.
  auto small = make_snapshot({.links = 20});
  EXPECT_EQ(snapshot_observation(small, "invoice"), small);
}

TEST(SnapshotObservation, CutsAtWholeLinesAndSaysWhatWasLeftOut) {
  // Far more controls than fit, the job's line after all of them: focusing
  // keeps every control, so the cut has to choose.
  std::string snapshot = "### Page\n- Page URL: https://shop.test/\n- Page Title: Shop\n### Snapshot\n";
  snapshot += "- generic [ref=e1]:\n";
  for (int i = 0; i < 900; ++i)
    snapshot += fmt::format("  - button \"Add item {} to the basket\" [ref=f{}]\n", i, i);
  snapshot += "  - text: Free delivery above 40 euros\n";
  for (int i = 0; i < 300; ++i) snapshot += fmt::format("  - text: filler {}\n", i);

  struct Case {
    std::string name;
    std::string focus;
    std::size_t limit;
    bool job_line;
  } cases[] = {
      {"about the job", "free delivery", kObservationChars, true},
      {"no focus", "", kObservationChars, false},
      {"small limit", "free delivery", 6000, true},
  };
  for (const auto& c : cases) {
    auto out = snapshot_observation(snapshot, c.focus, c.limit);
    EXPECT_LE(chars(out), c.limit) << c.name;
    expect_whole_lines(out, snapshot);
    EXPECT_TRUE(out.starts_with("### Page\n- Page URL: https://shop.test/\n- Page Title: Shop\n"))
        << c.name;
    EXPECT_EQ(out.find("Free delivery above 40 euros") != std::string::npos, c.job_line) << c.name;
    EXPECT_EQ(out.find("every button, field and tab is here"), std::string::npos) << c.name;
    // One closing line, with counts that add up.
    auto closing = out.substr(out.rfind("\n(") + 2);
    std::size_t kept = 0, total = 0, dropped = 0, controls = 0;
    ASSERT_EQ(std::sscanf(closing.c_str(),
                          "%zu of %zu lines shown; the page is longer than one message. %zu lines "
                          "were left out, %zu of them buttons",
                          &kept, &total, &dropped, &controls),
              4)
        << closing;
    EXPECT_EQ(total, line_count(snapshot)) << c.name;
    EXPECT_EQ(kept + dropped, total) << c.name;
    EXPECT_GT(controls, 0u) << c.name;
    EXPECT_NE(closing.find("browser_find {\"query\"} finds any of them"), std::string::npos);
    EXPECT_TRUE(closing.ends_with(")\n")) << closing;
  }

  // Without a focus the top of the page comes first.
  auto top = snapshot_observation(snapshot, "");
  EXPECT_NE(top.find("\"Add item 0 to the basket\""), std::string::npos);
}

// The closing line's counts grow with the page: 99 and 999 lines are where
// a count can have as many digits as the total, 100 and 1,000 where the
// total gains one. Every limit of a sweep as wide as a line meets one where
// the chosen lines fill their room to the last character, so the closing
// line must have had all the room it takes.
TEST(SnapshotObservation, TheClosingLineFitsAtEveryLimit) {
  // Buttons only, so that lines left out are controls and the closing line
  // takes its longer form; their lengths vary so that some limit is met
  // exactly.
  auto buttons = [](std::size_t lines, std::size_t line_chars) {
    std::string out;
    for (std::size_t i = 0; i < lines; ++i) {
      auto line = fmt::format("- button \"B{}\" [ref=e{}]", i, i);
      out += line + repeat("x", line_chars - std::min(line_chars, line.size()) + i * 7 % 11) +
             "\n";
    }
    return out;
  };
  struct Case {
    std::size_t lines;
    std::size_t line_chars;
    std::size_t limit;
  } cases[] = {
      {99, 200, 6000},     {100, 200, 6000},   {600, 30, 6000},    {600, 40, 12000},
      {999, 40, 12000},    {1000, 40, 12000},  {9999, 28, 12000},  {10000, 28, 12000},
  };
  for (const auto& c : cases) {
    auto snapshot = buttons(c.lines, c.line_chars);
    for (std::size_t limit = c.limit - 30; limit <= c.limit + 30; ++limit) {
      auto name = fmt::format("{} lines, limit {}", c.lines, limit);
      auto out = snapshot_observation(snapshot, "", limit);
      ASSERT_LE(chars(out), limit) << name;
      auto closing = out.substr(out.rfind("\n(") + 2);
      std::size_t kept = 0, total = 0, dropped = 0, controls = 0;
      ASSERT_EQ(std::sscanf(closing.c_str(),
                            "%zu of %zu lines shown; the page is longer than one message. %zu "
                            "lines were left out, %zu of them buttons",
                            &kept, &total, &dropped, &controls),
                4)
          << name << ": " << closing;
      EXPECT_EQ(total, c.lines) << name;
      EXPECT_EQ(kept + dropped, total) << name;
      EXPECT_EQ(controls, dropped) << name;
      EXPECT_TRUE(closing.ends_with("reads the page's text about it.)\n")) << name;
    }
  }
}

// What the job needs often sits on the line beside the one that names it
// (a product's price beside its name, a table row's cells one per line),
// and a task's number must not match the refs of every element.
TEST(SnapshotObservation, ALineAboutTheJobKeepsItsNeighboursAndRefsAreNoWords) {
  std::string shop = "### Page\n- Page URL: https://shop.test/\n### Snapshot\n- list [ref=e1]:\n";
  for (int i = 0; i < 400; ++i) {
    std::string name = i == 331 ? "Harbour Lantern 42" : fmt::format("Copper Desk Lamp {}", i);
    shop += fmt::format(
        "  - listitem [ref=e{0}0]:\n    - link [ref=e{0}1] [cursor=pointer]:\n"
        "      - heading \"{1}\" [level=3] [ref=e{0}2]\n      - text: €{2}.90\n"
        "    - paragraph [ref=e{0}3]: 4 stars, ships in {3} days\n",
        i, name, i == 331 ? 37 : 100 + i, 1 + i % 5);
  }
  std::string rooms = "### Snapshot\n- table [ref=e1]:\n";
  int row = 0;
  for (int day = 1; day <= 31; ++day)
    for (const char* room : {"Garden Single", "Courtyard Double", "Seaview Double", "Family Suite",
                             "Attic Twin", "Harbour Suite"})
      rooms += fmt::format(
          "  - row [ref=f1e{0}]:\n    - cell \"{1} March\" [ref=f1e{0}1]\n"
          "    - cell \"{2}\" [ref=f1e{0}2]\n    - cell \"€{3}\" [ref=f1e{0}3]\n"
          "    - cell [ref=f1e{0}4]:\n      - button \"Reserve\" [ref=f1e{0}5]\n",
          ++row, day, room, day == 14 && room[0] == 'S' ? 142 : 80 + day);
  struct Case {
    const char* name;
    const std::string& snapshot;
    const char* focus;
    std::vector<std::string> together;  // consecutive lines of the answer
  } cases[] = {
      {"price beside the name", shop, "Find the price of the Harbour Lantern 42",
       {"      - heading \"Harbour Lantern 42\" [level=3] [ref=e3312]", "      - text: €37.90"}},
      {"a row's cells", rooms, "How much is the Seaview Double room on 14 March?",
       {"    - cell \"14 March\" [ref=f1e811]", "    - cell \"Seaview Double\" [ref=f1e812]",
        "    - cell \"€142\" [ref=f1e813]"}},
  };
  for (const auto& c : cases) {
    ASSERT_GT(chars(c.snapshot), kObservationChars) << c.name;
    auto out = snapshot_observation(c.snapshot, c.focus);
    EXPECT_LE(chars(out), kObservationChars) << c.name;
    std::string block;
    for (const auto& line : c.together) block += line + "\n";
    EXPECT_NE(out.find(block), std::string::npos) << c.name << "\n" << out;
    expect_whole_lines(out, c.snapshot);
  }
}

TEST(SymbolTerms, TakesTheCodeLikePiecesOfAQuestion) {
  struct Case {
    const char* query;
    std::vector<std::string> terms;
  } cases[] = {
      {"What does the %j directive of strftime print?", {"%j"}},
      {"What does nargs='?' do for an argument?", {"nargs='?'", "'?'"}},
      {"What is typing.TypedDict for?", {"typing.typeddict"}},
      {"What does the psql \\gset meta-command do?", {"\\gset", "meta-command"}},
      {"What does the pgbench --rate option do (in short)?", {"--rate"}},
      {"Which (split_part), and os.replace. Is round() \"int(x)\"?",
       {"split_part", "os.replace", "round()", "int(x)"}},
      {"Don't book the room, please! Is it 14 March?", {}},
      {"a b ? ! %", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(page_ranking::symbol_terms(c.query), c.terms) << c.query;
}

// Stretches ranked against a question: its words, and its code-like
// pieces found with white space taken out, which no word can stand in for.
TEST(PageRanking, RanksByWordsAndCodeLikePieces) {
  auto rank = [](std::string_view question, const std::vector<std::string>& texts,
                 page_ranking::Ties ties = page_ranking::Ties::Earlier) {
    const page_ranking::Query query(question);
    std::vector<mind::TokenList> stretches;
    for (const auto& text : texts) {
      auto& stretch = stretches.emplace_back(mind::tokens(text));
      page_ranking::add_symbols_in(text, query, stretch);
    }
    return page_ranking::best_first(query, stretches, ties);
  };
  using Order = std::vector<std::size_t>;
  struct Case {
    const char* name;
    const char* question;
    std::vector<std::string> texts;
    Order best;
  } cases[] = {
      {"the piece split over lines outranks its words", "What is typing.TypedDict for?",
       {"the typing module", "Typing.\nTypedDict is a dict", "nothing here", "TypedDict, typing"},
       {1, 3, 0}},
      {"a piece's letters alone are no match", "What does %j print?",
       {"j j j print", "%j prints the day", "the j key"},
       {1, 0}},
      {"alike stretches in the page's order", "invoice", {"an invoice", "no", "an invoice"}, {0, 2}},
      {"an empty stem matches nothing", "ing", {"going", "ing", "sing"}, {}},
      {"nothing shared", "invoice", {"a receipt"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(rank(c.question, c.texts), c.best) << c.name;

  // A window that starts at a match holds what follows it: the later wins.
  EXPECT_EQ(rank("invoice", {"an invoice", "an invoice"}, page_ranking::Ties::Later), (Order{1, 0}));

  // A line that names the piece alone outranks stretches that only hold it.
  const page_ranking::Query query("What does nargs='?' do?");
  std::vector<mind::TokenList> stretches(3);
  for (auto& stretch : stretches) page_ranking::add_symbols_in("see nargs='?'", query, stretch);
  page_ranking::add_naming("nargs='?'", stretches[2]);
  EXPECT_EQ(page_ranking::best_first(query, stretches, page_ranking::Ties::Earlier).front(), 2u);
}

TEST(SnapshotObservation, TheRunOfLinesNamingTheThingAskedForIsKeptWithItsDefinition) {
  // Hundreds of links name TypedDict (their addresses name typing.TypedDict
  // too); only the definition's term says "typing." and "TypedDict", on two
  // lines, and the text below it shares no word with the question.
  std::string snapshot = "### Page\n- Page URL: https://docs.test/typing\n### Snapshot\n"
                         "- main [ref=e1]:\n";
  for (int i = 0; i < 400; ++i)
    snapshot += fmt::format(
        "  - paragraph [ref=p{0}]:\n    - text: Some remark number {0} about\n"
        "    - link [ref=l{0}] [cursor=pointer]:\n      - /url: \"#typing.TypedDict\"\n"
        "      - code [ref=c{0}]: TypedDict\n",
        i);
  const std::string definition =
      "  - term [ref=t1]:\n    - emphasis [ref=t2]: class\n    - generic [ref=t3]: typing.\n"
      "    - generic [ref=t4]: TypedDict\n  - definition [ref=t5]:\n"
      "    - paragraph [ref=t6]: Special construct to add type hints to a dictionary.\n";
  snapshot += definition;
  for (int i = 0; i < 100; ++i)
    snapshot += fmt::format("  - paragraph [ref=q{0}]: Closing words, part {0}.\n", i);
  ASSERT_GT(chars(snapshot), kObservationChars);
  auto out = snapshot_observation(snapshot, "What is typing.TypedDict for?");
  EXPECT_LE(chars(out), kObservationChars);
  EXPECT_NE(out.find(definition), std::string::npos) << out;
  expect_whole_lines(out, snapshot);
}

TEST(SnapshotObservation, TheLineThatSaysOnlyTheAskedForPieceOutranksLinksToIt) {
  // Three hundred sentences link to isolation_level and share the
  // question's words; only the definition's term says the name alone, and
  // what follows it shares none of them.
  const std::string definition =
      "  - term [ref=t1]:\n    - generic [ref=t2]: isolation_level\n"
      "  - definition [ref=t3]:\n    - paragraph [ref=t4]:\n"
      "      - text: Sets how transactions are opened by the module.\n";
  std::string snapshot = "### Snapshot\n- main [ref=e1]:\n";
  for (int i = 0; i < 300; ++i) {
    snapshot += fmt::format(
        "  - paragraph [ref=p{0}]:\n    - text: See the sqlite3 connection's\n"
        "    - link [ref=l{0}] [cursor=pointer]:\n"
        "      - /url: \"#sqlite3.Connection.isolation_level\"\n"
        "      - code [ref=c{0}]: isolation_level\n    - text: attribute, or\n"
        "    - link \"isolation_level\" [ref=m{0}] [cursor=pointer]\n",
        i);
    if (i == 200) snapshot += definition;
  }
  auto out = snapshot_observation(
      snapshot, "What does the isolation_level attribute of a sqlite3 connection control?");
  EXPECT_LE(chars(out), kObservationChars);
  EXPECT_NE(out.find(definition), std::string::npos) << out;
  expect_whole_lines(out, snapshot);
}

TEST(SnapshotObservation, ATableKeyNamedInCodeBringsItsRow) {
  // "%j" shares no word with its meaning; every other row says "directive".
  std::string snapshot = "### Snapshot\n- table [ref=e1]:\n";
  for (int i = 0; i < 300; ++i) {
    bool asked = i == 250;
    snapshot += fmt::format(
        "  - row [ref=r{0}]:\n    - cell [ref=a{0}]:\n      - code [ref=k{0}]: \"{1}\"\n"
        "    - cell [ref=b{0}]:\n      - paragraph [ref=d{0}]: {2}\n",
        i, asked ? "%j" : fmt::format("%Q{}", i),
        asked ? "Day of the year as a zero-padded decimal number."
              : fmt::format("The strftime directive printing value {} of the clock.", i));
  }
  auto out = snapshot_observation(snapshot, "What does the %j directive of strftime print?");
  EXPECT_LE(chars(out), kObservationChars);
  EXPECT_NE(out.find("      - code [ref=k250]: \"%j\"\n    - cell [ref=b250]:\n"
                     "      - paragraph [ref=d250]: Day of the year as a zero-padded decimal "
                     "number.\n"),
            std::string::npos)
      << out;
  expect_whole_lines(out, snapshot);
}

TEST(SnapshotObservation, ALineLongerThanTheLimitIsLeftOutWhole) {
  std::string huge_line = "  - text: " + repeat("é", kObservationChars) + "\n";
  std::string snapshot = "- generic [ref=e1]:\n" + huge_line + "  - button \"Pay\" [ref=e2]\n";
  auto out = snapshot_observation(snapshot, "pay");
  EXPECT_LE(chars(out), kObservationChars);
  EXPECT_EQ(out.find("éé"), std::string::npos);
  EXPECT_NE(out.find("  - button \"Pay\" [ref=e2]\n"), std::string::npos);
  EXPECT_NE(out.find("(2 of 3 lines shown;"), std::string::npos) << out;
}

TEST(FindInSnapshot, MatchesAnyTermInAnyCase) {
  std::string snapshot =
      "- Page URL: https://a.test/\r\n"
      "- Page Title: A\n"
      "- button \"LOG IN\" [ref=e1]\n"
      "- link \"Sign up\" [ref=e2]\n"
      "- text: Inside the catalog\n"
      "- link \"Größe wählen\" [ref=e3]\n"
      "- button \"Cart\" [ref=e4]\n";
  struct Case {
    std::string query;
    std::string expected;
  } cases[] = {
      {"Log in",
       "- Page URL: https://a.test/\n- Page Title: A\n"
       // "link" holds "in": every term counts wherever it occurs.
       "### Find: 4 matching line(s) for \"Log in\"\n"
       "- button \"LOG IN\" [ref=e1]\n- link \"Sign up\" [ref=e2]\n- text: Inside the catalog\n"
       "- link \"Größe wählen\" [ref=e3]\n"},
      {"GRÖSSE? größe!",
       "- Page URL: https://a.test/\n- Page Title: A\n"
       "### Find: 1 matching line(s) for \"GRÖSSE? größe!\"\n- link \"Größe wählen\" [ref=e3]\n"},
      {"checkout",
       "- Page URL: https://a.test/\n- Page Title: A\n"
       "### Find: nothing on this page mentions \"checkout\". Try other words, scroll, or call "
       "browser_snapshot."},
      {"a", "browser_find needs a `query`: a word or two from the element you are looking for."},
      {" - ! ", "browser_find needs a `query`: a word or two from the element you are looking for."},
  };
  for (const auto& c : cases) EXPECT_EQ(find_in_snapshot(snapshot, c.query), c.expected) << c.query;
}

TEST(FindInSnapshot, StopsAfterSixtyMatches) {
  std::string snapshot;
  for (int i = 0; i < 100; ++i) snapshot += fmt::format("- link \"item {}\"\n", i);
  auto out = find_in_snapshot(snapshot, "item");
  EXPECT_TRUE(out.starts_with("### Find: 60 matching line(s) for \"item\"\n"));
  EXPECT_NE(out.find("\"item 59\""), std::string::npos);
  EXPECT_EQ(out.find("\"item 60\""), std::string::npos);
}

// The page script's answer as the browser server returns it: the JSON
// encoded once more as a string under "### Result", then the code it ran.
std::string server_raw(const std::string& text, const std::string& title = "Docs",
                       const std::string& url = "https://docs.test/") {
  json page = {{"title", title}, {"url", url}, {"length", chars(text)}, {"text", text}};
  return "### Result\n" + json(page.dump()).dump() +
         "\n\n### Ran Playwright code\n```js\nawait page.evaluate('() => 1');\n```\n";
}

// What the page script answers for `count` characters of `text` from
// `start`: the slice, where it begins and the whole text's length.
std::string slice_raw(const std::string& text, std::size_t start, std::size_t count) {
  std::size_t s = std::min(start, chars(text));
  auto from = core::byte_offset_of_char(text, s);
  auto slice = core::prefix_chars(std::string_view(text).substr(from), count);
  json page = {{"title", "Docs"}, {"url", "https://docs.test/"}, {"length", chars(text)},
               {"start", s}, {"text", slice}};
  return "### Result\n" + json(page.dump()).dump() + "\n";
}

TEST(PageTextResult, ReadsEveryShapeOfTheRawAnswer) {
  struct Case {
    std::string raw;
    std::string title;
    std::optional<std::string> url;
    std::string text;
  } cases[] = {
      {server_raw("Hello page"), "Docs", "https://docs.test/", "Hello page"},
      {R"({"title": "T", "url": "https://u.test/", "text": "body"})", "T", "https://u.test/", "body"},
      {"### Result\n{\"title\": 5, \"text\": \"x\"}\n### Result\nignored", "", std::nullopt, "x"},
      {"### Result\nplain words\n", "", std::nullopt, "plain words"},
      {"### Result\n\"just a string\"\n", "", std::nullopt, "just a string"},
      {R"({"title": "T", "url": 7})", "T", std::nullopt, R"({"title": "T", "url": 7})"},
  };
  for (const auto& c : cases) {
    auto r = page_text_result(c.raw, json::object(), "");
    auto n = chars(c.text);
    EXPECT_EQ(r.text, fmt::format("### Page text\n- Title: {}\n- Characters 0–{} of {}\n\n{}",
                                  c.title, n, n, c.text))
        << c.raw;
    EXPECT_EQ(r.url, c.url) << c.raw;
    EXPECT_FALSE(r.image);
  }
}

// Text of `n` characters in lines, with non-ASCII letters so that byte and
// character offsets differ.
std::string page_of(std::size_t n) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t line = 0; count < n; ++line) {
    std::string piece = fmt::format("Zeile {} über Größen ", line);
    for (auto c : core::prefix_chars(piece, n - count)) out += c;
    count += std::min(chars(piece), n - count);
    if (count < n) {
      out += '\n';
      ++count;
    }
  }
  return out;
}

std::optional<std::size_t> continue_at(const std::string& text) {
  constexpr std::string_view kMore = "(more text follows. Call browser_read_page with {\"start\": ";
  auto at = text.find(kMore);
  if (at == std::string::npos) return std::nullopt;
  return std::stoul(text.substr(at + kMore.size()));
}

TEST(PageTextResult, WindowsFitTheObservationAndContinueWhereTheyStopped) {
  auto page = page_of(60000);
  ASSERT_EQ(chars(page), 60000u);
  auto raw = server_raw(page);
  std::string seen;
  std::size_t start = 0;
  for (int round = 0; round < 20; ++round) {
    auto r = page_text_result(raw, {{"start", start}}, "");
    EXPECT_LE(chars(r.text), kObservationChars) << "from " << start;
    auto header_end = r.text.find("\n\n") + 2;
    auto next = continue_at(r.text);
    auto window_end = next ? r.text.rfind("\n\n(more text follows.") : r.text.size();
    auto window = r.text.substr(header_end, window_end - header_end);
    std::size_t end = start + chars(window);
    EXPECT_NE(r.text.find(fmt::format("- Characters {}–{} of 60000\n", start, end)), std::string::npos);
    seen += window;
    if (!next) break;
    EXPECT_EQ(*next, end) << "the next start must be the real end of what was shown";
    start = *next;
  }
  EXPECT_EQ(seen, page);
}

TEST(PageTextResult, WindowEdges) {
  auto ten_k = server_raw(page_of(10000));
  auto tail = page_text_result(ten_k, {{"start", 9000}}, "Größen");
  EXPECT_NE(tail.text.find("- Characters 9000–10000 of 10000\n"), std::string::npos);
  EXPECT_FALSE(continue_at(tail.text));

  auto past = page_text_result(ten_k, {{"start", 50000}}, "");
  EXPECT_TRUE(past.text.ends_with("- Characters 10000–10000 of 10000\n\n"));

  // A negative or fractional start counts as none; focus text is blank here.
  for (json bad : {json(-5), json(2.5), json("100")}) {
    auto r = page_text_result(ten_k, {{"start", bad}}, "");
    EXPECT_NE(r.text.find("- Characters 0–"), std::string::npos) << bad.dump();
  }

  // A page that fits with its header is shown whole, without a "more" line,
  // even when it is a little shorter than the observation limit.
  auto almost = page_text_result(server_raw(repeat("x", 11990)), json::object(), "");
  EXPECT_LE(chars(almost.text), kObservationChars);
  EXPECT_TRUE(continue_at(almost.text));
  auto fits = page_text_result(server_raw(repeat("x", 11900)), json::object(), "");
  EXPECT_FALSE(continue_at(fits.text));

  // A huge title cannot push the window out.
  auto titled = page_text_result(server_raw(page_of(30000), repeat("T", 20000)), json::object(), "");
  EXPECT_LE(chars(titled.text), kObservationChars);
  EXPECT_GT(*continue_at(titled.text), 11000u);
}

// Fourteen parts of 651 characters (one line each); parts 5 and 9 mention
// zebras, the others do not.
std::string parted_page_of(int parts) {
  std::string out;
  for (int i = 0; i < parts; ++i) {
    std::string word = (i == 5 || i == 9 || i == 150) ? "zebra" : "plain";
    std::string line = fmt::format("part{:02} {} ", i, word);
    line += repeat("a", 650 - line.size());
    out += line + "\n";
  }
  return out;
}
std::string parted_page() { return parted_page_of(14); }

TEST(PageTextResult, PagesThroughSlicesAndReportsTheTrueLength) {
  // A page far longer than one fetch, read the way the browser fetches it:
  // each call brings only the window it asked for.
  auto page = page_of(156026);
  std::string seen;
  std::size_t start = 0;
  for (int round = 0; round < 20; ++round) {
    auto r = page_text_result(slice_raw(page, start, kObservationChars), {{"start", start}}, "");
    EXPECT_LE(chars(r.text), kObservationChars);
    EXPECT_NE(r.text.find(fmt::format("- Characters {}–", start)), std::string::npos);
    EXPECT_NE(r.text.find(" of 156026\n"), std::string::npos) << r.text.substr(0, 80);
    auto header_end = r.text.find("\n\n") + 2;
    auto next = continue_at(r.text);
    auto window_end = next ? r.text.rfind("\n\n(more text follows.") : r.text.size();
    seen += r.text.substr(header_end, window_end - header_end);
    if (!next) break;
    start = *next;
  }
  EXPECT_EQ(seen, page);

  // A start outside the slice at hand shows the slice's edge, never text
  // from elsewhere.
  auto r = page_text_result(slice_raw(page, 100000, 500), {{"start", 5}}, "");
  EXPECT_NE(r.text.find("- Characters 100000–100500 of 156026\n"), std::string::npos) << r.text;

  // Focused reading over a slice from the top counts the whole page.
  auto long_page = parted_page_of(200);
  auto focused = page_text_result(slice_raw(long_page, 0, 100000), {{"query", "zebra"}}, "");
  EXPECT_NE(focused.text.find(fmt::format("- {} characters in all;", chars(long_page))),
            std::string::npos)
      << focused.text.substr(0, 200);
  EXPECT_NE(focused.text.find("part150 zebra"), std::string::npos);
}

TEST(PageTextResult, FocusedReadingTakesTheTopAndTheBestPartsInPageOrder) {
  auto page = parted_page();
  ASSERT_EQ(chars(page), 14u * 651u);
  auto r = page_text_result(server_raw(page), {{"query", "  zebras  "}}, "");
  auto part = [&](int i) {
    return fmt::format("\n[chars {}–{}]\n{}\n", i * 651, i * 651 + 651,
                       core::trim(page.substr(static_cast<std::size_t>(i) * 651, 651)));
  };
  std::string expected =
      "### Page text (focused)\n- Title: Docs\n- 9114 characters in all; showing the 3 parts that "
      "bear on: zebras\n- For the whole page in order, call browser_read_page with {\"start\": 0}; "
      "browser_read_page with {\"query\": \"…\"} focuses on something else.\n" +
      part(0) + "\n[…]\n" + part(5) + "\n[…]\n" + part(9) + "\n[…]\n";
  EXPECT_EQ(r.text, expected);
  EXPECT_EQ(r.url, "https://docs.test/");

  // Without a query the browser's focus text is used.
  EXPECT_EQ(page_text_result(server_raw(page), json::object(), "zebras").text, expected);
}

TEST(PageTextResult, FocusedReadingFindsThePartHoldingTheQuestionsCode) {
  // Twenty parts say "strftime", "directive" and "print"; the one the
  // question is about says only "%j", or "typing." before "TypedDict"
  // with white space between.
  struct Case {
    const char* query;
    const char* part;
    const char* fact;
  } cases[] = {
      {"What does the %j directive of strftime print?",
       "%j\tDay of the year as a zero-padded decimal number.\t001, 002, 366\n",
       "%j\tDay of the year"},
      {"What is typing.TypedDict for?",
       "class typing. TypedDict(dict): Special construct to add type hints to a dictionary.\n",
       "Special construct"},
  };
  for (const auto& c : cases) {
    std::string page = "Reference\n";
    for (int i = 0; i < 20; ++i) {
      page += fmt::format("The strftime directive {} and typing print things; ", i) +
              repeat("filler words here. ", 30) + "\n";
      if (i == 15) page += c.part + repeat("more filler text. ", 30) + "\n";
    }
    ASSERT_GT(chars(page), 8000u);
    auto r = page_text_result(server_raw(page), {{"query", c.query}}, "");
    EXPECT_TRUE(r.text.starts_with("### Page text (focused)")) << c.query;
    EXPECT_NE(r.text.find(c.fact), std::string::npos) << c.query << "\n" << r.text;
  }
}

TEST(PageTextResult, FocusedReadingFallsBackToTheWindow) {
  auto page = parted_page();
  struct Case {
    std::string name;
    std::string raw;
    json args;
    std::string focus;
  } cases[] = {
      {"start given", server_raw(page), {{"start", 0}, {"query", "zebra"}}, ""},
      {"nothing matches", server_raw(page), {{"query", "unicorn"}}, ""},
      {"no query tokens", server_raw(page), {{"query", "the of"}}, ""},
      {"blank query and focus", server_raw(page), {{"query", " "}}, " "},
      {"exactly 8000 characters", server_raw(page.substr(0, 8000)), {{"query", "zebra"}}, ""},
      {"fewer than 4 parts", server_raw(repeat("zebra ", 2000)), {{"query", "zebra"}}, ""},
      // Part 0 is one enormous line: shown whole it would pass the limit.
      {"huge first part",
       server_raw(repeat("b", 20000) + "\n" + parted_page()),
       {{"query", "zebra"}},
       ""},
  };
  for (const auto& c : cases) {
    auto r = page_text_result(c.raw, c.args, c.focus);
    EXPECT_TRUE(r.text.starts_with("### Page text\n")) << c.name;
    EXPECT_LE(chars(r.text), kObservationChars) << c.name;
  }
}

}  // namespace
}  // namespace velmor::tools
