/*
 * Stores what a reflection after a job taught, and records each later run of a stored procedure.
 * absorb filters the reflection's memories and its procedure, merges each with a near-duplicate
 * already stored (Jaccard similarity of tokens) or adds it, trims the lists to their caps and
 * writes them back, holding the mind lock for each read-modify-write. record_run appends a run to
 * a procedure, keeps only its latest runs, and marks it demoted when the later runs take no fewer
 * steps on average than the oldest one kept.
 */
#include <algorithm>
#include <cmath>

#include "core/clock.h"
#include "core/utf8.h"
#include "mind/mind.h"

namespace velmor::mind {
namespace {

// Caps on stored memories, procedures and runs kept per procedure; past them, eviction or trimming
// drops the excess.
constexpr std::size_t kMaxMemories = 600;
constexpr std::size_t kMaxProcedures = 200;
constexpr std::size_t kMaxRuns = 50;
// Only this many memories from the front of a reflection are looked at.
constexpr std::size_t kMemoriesPerReflection = 8;
constexpr std::size_t kMaxMemoryChars = 300;
constexpr std::size_t kMaxProcedureSteps = 20;

// Any other kind is stored as "fact".
bool known_kind(std::string_view kind) {
  return kind == "profile" || kind == "preference" || kind == "fact" || kind == "outcome" ||
         kind == "site";
}

// The model's confidence as stored for a new memory.
double new_confidence(double given) {
  // NaN becomes 0.7, then the range is forced: 1.5 gives 1.0, 0 gives 0.05.
  if (std::isnan(given)) given = 0.7;
  return std::clamp(given, 0.05, 1.0);
}

// Outcomes go first, then the least sure, then the oldest.
void evict_memories(std::vector<Memory>& memories) {
  // The stable sort reorders the whole list so the ones to drop come first, then the front is
  // erased; with 602 memories the first two after sorting go, and the rest is written in the
  // sorted order.
  if (memories.size() <= kMaxMemories) return;
  std::stable_sort(memories.begin(), memories.end(), [](const Memory& a, const Memory& b) {
    const bool a_outcome = a.kind == "outcome";
    const bool b_outcome = b.kind == "outcome";
    if (a_outcome != b_outcome) return a_outcome;
    if (a.confidence != b.confidence) return a.confidence < b.confidence;
    return a.created_at < b.created_at;
  });
  memories.erase(memories.begin(),
                 memories.begin() + static_cast<std::ptrdiff_t>(memories.size() - kMaxMemories));
}

// The least successful go first, then the oldest.
void evict_procedures(std::vector<Procedure>& procedures) {
  // Same scheme as memories: the front of the sorted list is erased down to 200.
  if (procedures.size() <= kMaxProcedures) return;
  std::stable_sort(procedures.begin(), procedures.end(),
                   [](const Procedure& a, const Procedure& b) {
                     if (a.successes != b.successes) return a.successes < b.successes;
                     return a.created_at < b.created_at;
                   });
  procedures.erase(procedures.begin(),
                   procedures.begin() +
                       static_cast<std::ptrdiff_t>(procedures.size() - kMaxProcedures));
}

template <class T>
const T* find_id(const std::vector<T>& items, const std::string& id) {
  auto it = std::find_if(items.begin(), items.end(), [&](const T& x) { return x.id == id; });
  return it == items.end() ? nullptr : &*it;
}

std::string trimmed(std::string_view s) { return std::string(core::trim(s)); }

}  // namespace

Result<Absorbed> Mind::absorb(const Reflection& reflection,
                              const std::optional<std::string>& source_session) const {
  Absorbed out;
  // Memories skipped below still use up one of the eight places.
  const std::size_t count = std::min(reflection.memories.size(), kMemoriesPerReflection);
  for (std::size_t n = 0; n < count; ++n) {
    const NewMemory& entry = reflection.memories[n];
    const std::string text = trimmed(entry.text);
    if (text.empty() || core::char_count(text) > kMaxMemoryChars || looks_secret(text)) continue;
    const std::string kind = known_kind(entry.kind) ? entry.kind : "fact";
    if (kind == "site" && !host_of_note(text)) continue;

    // Each memory is reread, changed and written under its own lock, held until the end of this
    // iteration, so a change made elsewhere in between is not overwritten.
    auto hold = VELMOR_TRY(hold_mind_lock(dir_));
    auto stored = memories();
    const TokenList t = tokens(text);
    // A match needs the same kind and a Jaccard score of at least 0.75 on the tokens.
    auto same = std::find_if(stored.begin(), stored.end(), [&](const Memory& m) {
      return m.kind == kind && jaccard(tokens(m.text), t) >= 0.75;
    });
    std::string id;
    if (same != stored.end()) {
      // The higher of the two confidences plus 0.1, at most 1.0: 0.6 stored and 0.8 given become
      // 0.9.
      same->confidence = std::min(std::max(same->confidence, entry.confidence) + 0.1, 1.0);
      // The longer text in bytes replaces the stored one; a shorter restatement leaves it as it
      // was.
      if (text.size() > same->text.size()) same->text = text;
      id = same->id;
    } else {
      Memory m;
      m.id = id = short_id("m");
      m.kind = kind;
      m.text = text;
      m.confidence = new_confidence(entry.confidence);
      m.source_session = source_session;
      m.created_at = core::rfc3339_now();
      stored.push_back(std::move(m));
      evict_memories(stored);
    }
    VELMOR_TRY(write_list(memories_file(), stored));
    // A new memory can lose its place at once when the list is full of
    // surer ones; it is then not reported as kept.
    if (const Memory* kept = find_id(stored, id)) out.memories.push_back(*kept);
  }

  const auto& given = reflection.procedure;
  if (!given) return out;
  const std::string title = trimmed(given->title);
  // A procedure with no title, no steps or more than 20 steps is dropped whole, after the memories
  // are already written.
  if (title.empty() || given->steps.empty() || given->steps.size() > kMaxProcedureSteps)
    return out;
  std::vector<std::string> steps;
  for (const auto& raw : given->steps) {
    std::string step = trimmed(raw);
    if (step.empty() || looks_secret(step)) continue;
    // Empty or secret-looking steps are dropped, the rest keep their order and are clipped to 240
    // characters.
    steps.push_back(clip(step, 240));
  }
  if (steps.empty()) return out;

  auto hold = VELMOR_TRY(hold_mind_lock(dir_));
  auto procedures = read_list<Procedure>(procedures_file());
  // Procedures match on title plus "when" at a Jaccard score of at least 0.6.
  const TokenList t = tokens(title + " " + given->when);
  auto same = std::find_if(procedures.begin(), procedures.end(), [&](const Procedure& p) {
    return jaccard(tokens(p.title + " " + p.when), t) >= 0.6;
  });
  std::string id;
  if (same != procedures.end()) {
    // A match takes the new steps, counts one more success and gains any site it lacks, added as
    // given.
    same->steps = std::move(steps);
    ++same->successes;
    for (const auto& site : given->sites)
      if (std::find(same->sites.begin(), same->sites.end(), site) == same->sites.end())
        same->sites.push_back(site);
    same->last_used = core::rfc3339_now();
    id = same->id;
  } else {
    // A new procedure starts with one success, its title clipped to 120 characters, "when" to 240
    // and each trimmed site to 80.
    Procedure p;
    p.id = id = short_id("p");
    p.title = clip(title, 120);
    p.when = clip(core::trim(given->when), 240);
    p.steps = std::move(steps);
    for (const auto& site : given->sites) p.sites.push_back(clip(core::trim(site), 80));
    p.successes = 1;
    p.source_session = source_session;
    p.created_at = core::rfc3339_now();
    procedures.push_back(std::move(p));
    evict_procedures(procedures);
  }
  VELMOR_TRY(write_list(procedures_file(), procedures));
  // Reported only if it survived eviction.
  if (const Procedure* kept = find_id(procedures, id)) out.procedure = *kept;
  return out;
}

Result<std::optional<Improvement>> Mind::record_run(std::string_view procedure_id,
                                                    std::uint64_t steps,
                                                    const std::optional<std::string>& session,
                                                    double usd) const {
  auto hold = VELMOR_TRY(hold_mind_lock(dir_));
  auto procedures = read_list<Procedure>(procedures_file());
  auto it = std::find_if(procedures.begin(), procedures.end(),
                         [&](const Procedure& p) { return p.id == procedure_id; });
  // An unknown id returns nothing and writes nothing.
  if (it == procedures.end()) return std::nullopt;
  Procedure& p = *it;

  // A cost that is not a number would be stored as null and make the whole
  // file unreadable on the next read.
  if (!std::isfinite(usd)) usd = 0.0;
  p.runs.push_back({core::rfc3339_now(), steps, usd, session});
  // Only the latest 50 runs are kept, so the oldest run kept, the baseline below, moves forward
  // after that.
  if (p.runs.size() > kMaxRuns)
    p.runs.erase(p.runs.begin(),
                 p.runs.begin() + static_cast<std::ptrdiff_t>(p.runs.size() - kMaxRuns));

  // With at least four runs, the mean steps of every run after the first is compared with the
  // first: 10, 12, 9, 11 gives 32/3, about 10.7, so demoted; 10, 6, 5, 7 gives 6, so not, which
  // also clears an earlier demotion.
  if (p.runs.size() >= 4) {
    double later = 0.0;
    for (std::size_t i = 1; i < p.runs.size(); ++i) later += static_cast<double>(p.runs[i].steps);
    later /= static_cast<double>(p.runs.size() - 1);
    p.demoted = later >= static_cast<double>(p.runs.front().steps);
  }

  // Built from the id, title, run count, this run's steps and cost, and the first kept run's steps
  // and cost, in that order.
  Improvement improvement{p.id,  p.title, p.runs.size(),          steps,
                          usd,   p.runs.front().steps, p.runs.front().usd};
  VELMOR_TRY(write_list(procedures_file(), procedures));
  return improvement;
}

}  // namespace velmor::mind
