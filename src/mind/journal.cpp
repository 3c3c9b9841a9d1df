/*
 * Builds and maintains the journal of finished jobs, and sums up how much repeated procedures
 * saved. journal_append replaces a session's earlier entry under the mind lock and keeps the
 * newest 200 entries in file order. journal_for reads that list, always keeps its last two
 * entries, adds the best word matches for the query and returns them newest first. journal_prompt
 * turns such a selection into text for the model. repeat_savings reads procedures and memories
 * without a lock and reports totals as JSON.
 */
#include <algorithm>
#include <cmath>
#include <map>

#include "core/clock.h"
#include "core/utf8.h"
#include "mind/mind.h"

namespace velmor::mind {
namespace {

// Cap on stored entries; journal_append drops the oldest from the front of the list to stay within
// it.
constexpr std::size_t kMaxJournal = 200;

struct Scored {
  double score;
  std::size_t index;
};

}  // namespace

std::vector<JournalEntry> Mind::journal_for(
    std::string_view query, std::size_t limit,
    const std::optional<std::string>& exclude_session) const {
  auto entries = journal();
  std::erase_if(entries, [&](const JournalEntry& e) {
    return e.mode == "chat" || (exclude_session && e.session == *exclude_session);
  });
  // From here on, entries holds at least one item, so the index arithmetic below cannot underflow.
  if (entries.empty()) return {};

  // The two newest are always shown: "what did you just do" rarely shares
  // words with the job itself.
  const std::size_t newest = entries.size() >= 2 ? entries.size() - 2 : 0;
  // Holds indices into entries; the two newest come first and the scored matches follow.
  std::vector<std::size_t> picks;
  for (std::size_t i = newest; i < entries.size(); ++i) picks.push_back(i);

  std::vector<TokenList> documents;
  documents.reserve(entries.size());
  for (const auto& e : entries) documents.push_back(tokens(e.title + " " + e.gist));
  // Scores align with entries by index, because each document was built from the entry at the same
  // position.
  const auto scores = Corpus(documents).scores(tokens(query));

  std::vector<Scored> kept;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The match is on id rather than index, so any entry sharing an id with a pinned one is also
    // skipped.
    const bool picked = std::any_of(picks.begin(), picks.end(),
                                    [&](std::size_t p) { return entries[p].id == entries[i].id; });
    if (!picked && scores[i] > 0.0) kept.push_back({scores[i], i});
  }
  // The sort is stable, so entries with equal scores keep their file order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });
  // For example, with limit 5 and ten entries, indices 8 and 9 are pinned, and then at most three
  // positive-scoring others are added.
  for (std::size_t k = 0; k < kept.size() && picks.size() < limit; ++k)
    picks.push_back(kept[k].index);

  std::vector<JournalEntry> out;
  out.reserve(picks.size());
  for (auto i : picks) out.push_back(entries[i]);
  // Entries are ordered by comparing their at strings, not by parsing them as times.
  std::stable_sort(out.begin(), out.end(),
                   [](const JournalEntry& a, const JournalEntry& b) { return a.at > b.at; });
  // This is only needed when limit is below 2, since the two pinned entries are added regardless
  // of the limit.
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::string Mind::journal_prompt(const std::vector<JournalEntry>& entries, bool detailed) {
  if (entries.empty()) return "";
  std::string out =
      "Jobs you did for this person earlier (other sessions, newest first). Answer questions "
      "about them from here; say which job you mean:\n";
  for (const auto& e : entries) {
    // Keeps the leading date part of the RFC 3339 stamp written by journal_append.
    const std::string date = clip(e.at, 10);
    if (!detailed) {
      out += "- [" + date + "] " + e.title + ": " + clip(e.gist, 160) + "\n";
      continue;
    }
    out += "- [" + date + "] " + e.title + "\n  Result: " + e.gist + "\n";
    if (e.report) out += "  Report file: " + *e.report + "\n";
  }
  return out;
}

Result<std::optional<JournalEntry>> Mind::journal_append(const FinishedJob& job) const {
  if (job.mode == "chat") return std::nullopt;
  JournalEntry entry;
  entry.id = short_id("j");
  entry.session = job.session;
  entry.title = clip(core::trim(job.title), 120);
  entry.mode = job.mode;
  entry.gist = clip(core::trim(job.result), 1500);
  entry.report = job.report;

  // The timestamp is taken only after the lock is held, so stamps follow the order in which
  // writers got the lock.
  auto hold = VELMOR_TRY(hold_mind_lock(dir_));
  auto entries = journal();
  // A session keeps a single entry: the newest finished job replaces any earlier one.
  std::erase_if(entries, [&](const JournalEntry& e) { return e.session == job.session; });
  entry.at = core::rfc3339_now();
  entries.push_back(entry);
  // For example, with 201 entries the single oldest entry at the front is erased.
  if (entries.size() > kMaxJournal)
    entries.erase(entries.begin(),
                  entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - kMaxJournal));
  VELMOR_TRY(write_list(journal_file(), entries));
  return entry;
}

nlohmann::json Mind::repeat_savings() const {
  std::uint64_t s0 = 0, s1 = 0, repeated = 0, repeat_runs = 0, demoted = 0;
  double u0 = 0.0, u1 = 0.0;
  for (const auto& p : read_list<Procedure>(procedures_file())) {
    // Demotions are counted for every procedure, including those with fewer than two runs.
    if (p.demoted) ++demoted;
    if (p.runs.size() < 2) continue;
    const Run& first = p.runs.front();
    // Each later run is compared against the first run, so the first run's figures are added once
    // per later run.
    for (std::size_t i = 1; i < p.runs.size(); ++i) {
      s0 += first.steps;
      s1 += p.runs[i].steps;
      u0 += first.usd;
      u1 += p.runs[i].usd;
    }
    ++repeated;
    repeat_runs += p.runs.size() - 1;
  }

  std::uint64_t fewer_pct = 0;
  // For example, a first run of 10 steps with later runs of 6 and 4 gives s0 20 and s1 10, so 50.
  // The 128-bit product keeps the multiplication by 100 from overflowing.
  if (s0 > 0 && s1 < s0)
    fewer_pct = static_cast<std::uint64_t>(static_cast<unsigned __int128>(s0 - s1) * 100 / s0);
  // Negative savings are reported as 0. A non-finite total is emitted as JSON null.
  const double saved = std::max(u0 - u1, 0.0);

  // Using std::map emits the kinds in sorted key order.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> by_kind;
  for (const auto& m : memories()) {
    auto& [count, uses] = by_kind[m.kind];
    ++count;
    uses += m.uses;
  }
  nlohmann::json kinds = nlohmann::json::object();
  for (const auto& [kind, totals] : by_kind)
    kinds[kind] = {{"count", totals.first}, {"uses", totals.second}};

  return {{"repeated_procedures", repeated},
          {"repeat_runs", repeat_runs},
          {"fewer_steps_pct", fewer_pct},
          {"usd_saved", std::isfinite(saved) ? nlohmann::json(saved) : nlohmann::json(nullptr)},
          {"demoted_procedures", demoted},
          {"uses_by_kind", std::move(kinds)}};
}

}  // namespace velmor::mind
