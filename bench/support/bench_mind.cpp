/*
 * Builds one temporary home whose mind lists are full, for the benchmarks to read: 600 memories,
 * 200 procedures and 200 journal entries, written as files by write_list. Their words come from a
 * Mersenne Twister with a fixed seed, drawn in a fixed order, so each run of a build writes the
 * same text; the ids come from short_id. The constructor makes the directory with mkdtemp, points
 * the Mind at dir / "memory" and fills and writes the three lists in turn. The destructor deletes
 * the whole tree. bench_mind keeps the only instance as a function-local static, so the data is
 * made on first call and removed at program exit.
 */
#include "bench/support/bench_mind.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmor::bench {

namespace {

namespace fs = std::filesystem;
using namespace velmor::mind;

// The vocabulary for sentence. It shares words with the benchmarks' query (flight, Boston, Oslo,
// cheapest, aisle, seat, weekend), so recall finds matches among the stored texts.
const std::vector<std::string> kWords = {
    "flight",   "Boston",  "Oslo",     "hotel",       "cheapest", "window",   "aisle",    "seat",
    "train",    "booking", "invoice",  "Dropbox",     "calendar", "meeting",  "dentist",  "grocery",
    "order",    "parcel",  "tracking", "refund",      "airline",  "fare",     "weekend",  "return",
    "search",   "results", "filter",   "price",       "date",     "combobox", "banner",   "cookie",
    "accept",   "reject",  "checkout", "payment",     "receipt",  "folder",   "report",   "summary",
    "compare",  "review",  "rating",   "stars",       "distance", "station",  "platform", "ticket",
    "Marrowby", "Yorrin",  "employer", "Dunmore",     "timezone", "morning",  "evening",  "budget",
    "dollars",  "euros",   "monthly",  "electricity", "bill",     "library",  "renew",    "loan"};
// Memory i takes kKinds[i % 8], so in every eight memories three are "fact", two "site" and one
// each of the rest.
const std::vector<std::string> kKinds = {"profile", "preference", "fact", "fact",
                                         "fact",    "outcome",    "site", "site"};

// Joins `words` uniformly drawn words with spaces, putting ", " before every seventh word. For 15
// words, commas come before the 8th and the 15th. A count of zero or less gives an empty string.
std::string sentence(std::mt19937& rng, int words) {
  std::uniform_int_distribution<std::size_t> pick(0, kWords.size() - 1);
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i > 0) out += i % 7 == 0 ? ", " : " ";
    out += kWords[pick(rng)];
  }
  return out;
}

}  // namespace

BenchMind::BenchMind() {
  std::string pattern = (fs::temp_directory_path() / "velmor-bench-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in pattern in place, so pattern then holds the made path. Failure
  // throws, since no home could be built.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir = pattern;
  mind = Mind(dir / "memory");
  std::mt19937 rng(7);
  // Each memory has 8 to 30 words, inclusive.
  std::uniform_int_distribution<int> length(8, 30);

  std::vector<Memory> memories;
  for (int i = 0; i < 600; ++i) {
    Memory m;
    m.id = short_id("m");
    m.kind = kKinds[static_cast<std::size_t>(i) % kKinds.size()];
    // Site memories start with one of 40 hosts (i % 40), the way site notes name their host.
    m.text = m.kind == "site"
                 ? fmt::format("site{}.example.com: {}", i % 40, sentence(rng, length(rng)))
                 : sentence(rng, length(rng));
    m.text = clip(m.text, 300);
    // Confidence cycles through twenty steps: i % 20 = 0 gives 0.05 and 19 gives 1.0.
    m.confidence = 0.05 + (i % 20) * 0.05;
    m.created_at = fmt::format("2025-0{}-1{}T09:15:02.123456+00:00", 1 + i % 9, i % 10);
    m.last_used = m.created_at;
    // Use counts run from 0 to 12.
    m.uses = static_cast<std::uint32_t>(i % 13);
    memories.push_back(std::move(m));
  }
  (void)write_list(mind.memories_file(), memories);

  std::vector<Procedure> procedures;
  for (int i = 0; i < 200; ++i) {
    Procedure p;
    p.id = short_id("p");
    p.title = sentence(rng, 5);
    p.when = sentence(rng, 14);
    for (int s = 0; s < 10; ++s) p.steps.push_back(sentence(rng, 9));
    // Each procedure names one of the same 40 hosts the site memories use, plus one host that
    // every procedure shares.
    p.sites = {fmt::format("site{}.example.com", i % 40), "www.google.com"};
    p.successes = static_cast<std::uint32_t>(1 + i % 5);
    p.failures = static_cast<std::uint32_t>(i % 3);
    p.created_at = "2025-02-11T08:00:00+00:00";
    // Ten recorded runs per procedure; the step count falls from 20 to 11.
    for (int r = 0; r < 10; ++r)
      p.runs.push_back({"2025-03-01T09:15:02+00:00", static_cast<std::uint64_t>(20 - r), 0.12,
                        "s_0123456789abcdef"});
    procedures.push_back(std::move(p));
  }
  (void)write_list(mind.procedures_file(), procedures);

  std::vector<JournalEntry> journal;
  // The session id is i padded to 16 digits; i = 7 gives "s_0000000000000007". Titles have 8 words
  // clipped to 120 and bodies 120 words clipped to 1500.
  for (int i = 0; i < 200; ++i)
    journal.push_back({short_id("j"), fmt::format("s_{:016}", i), clip(sentence(rng, 8), 120),
                       fmt::format("2025-03-{:02}T10:00:{:02}+00:00", 1 + i % 28, i % 60), "browse",
                       clip(sentence(rng, 120), 1500), "report.md"});
  (void)write_list(mind.journal_file(), journal);
}

BenchMind::~BenchMind() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing inside a destructor.
  fs::remove_all(dir, ec);
}

BenchMind& bench_mind() {
  // Function-local static: made once on first call, with thread-safe initialisation, and destroyed
  // at exit, which removes the directory.
  static BenchMind instance;
  return instance;
}

}  // namespace velmor::bench
