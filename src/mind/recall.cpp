/*
 * Ranks stored memories and learned procedures against a query, turns the winners into prompt
 * text, and records their use. Both recall paths share the same steps: take per-entry corpus
 * scores for the query tokens, adjust them per record, keep positive or high enough results, sort
 * with rank, and cut to a limit. Site memories have the form "host: note". host_of_note and
 * note_colon split that form, so site_notes can answer for one host and recall can match hosts
 * named in the query. mark_used takes the mind lock and writes back only the lists whose entries
 * it found.
 */
#include <algorithm>
#include <unordered_set>

#include "core/clock.h"
#include "core/utf8.h"
#include "mind/list_cache.h"
#include "mind/mind.h"

namespace velmor::mind {
namespace {

// A candidate's adjusted score plus its index into the list it came from, so ranking never copies
// records.
struct Scored {
  double score;
  std::size_t index;
};

// Highest score first; equal scores keep their order in the file.
void rank(std::vector<Scored>& scored) {
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });
}

// Site notes ignore the corpus score's sign and count only when their host appears in the lowered
// query. For example, "google.com: ..." matches a query that contains "google.com", giving s +
// 0.5.
double memory_score(const Memory& m, double s, const std::string& lowered_query) {
  if (m.kind == "site") {
    auto host = host_of_note(m.text);
    if (!host || lowered_query.find(*host) == std::string::npos) return 0.0;
    return s + 0.5;
  }
  // Profile and preference entries are kept even with no word overlap, and the 100 puts them ahead
  // of other kinds with comparable corpus scores.
  if (m.kind == "profile" || m.kind == "preference") return s + 100.0 + 0.2 * m.confidence;
  // From here on, an entry with no positive corpus score is dropped.
  if (s <= 0.0) return 0.0;
  // With s = 2.0 and confidence 0.5, a fact scores 2.0 + 0.4 + 0.1 = 2.5, while an outcome with
  // the same numbers scores 2.1.
  if (m.kind == "fact") return s + 0.4 + 0.2 * m.confidence;
  return s + 0.2 * m.confidence;
}

// Returns up to `limit` memories, best first, drawn only from entries whose adjusted score is
// above zero.
std::vector<Memory> recall_memories(const detail::StoredList<Memory>& stored,
                                    const TokenList& query, std::string_view raw_query,
                                    std::size_t limit) {
  const auto& memories = stored.items;
  if (memories.empty()) return {};
  // The scores are indexed like stored.items, so scores[i] belongs to memories[i].
  const auto scores = stored.corpus->scores(query);
  const std::string lowered = core::to_lower(raw_query);

  std::vector<Scored> kept;
  for (std::size_t i = 0; i < memories.size(); ++i) {
    double score = memory_score(memories[i], scores[i], lowered);
    // A limit of zero still scores everything but returns nothing.
    if (score > 0.0) kept.push_back({score, i});
  }
  rank(kept);
  std::vector<Memory> out;
  // Copies records out of the stored list, so the result outlives it.
  for (std::size_t i = 0; i < kept.size() && i < limit; ++i)
    out.push_back(memories[kept[i].index]);
  return out;
}

// Returns up to `limit` procedures that are not demoted, share enough words with the query and
// clear a score of 0.5 after the success weighting.
std::vector<Procedure> recall_procedures(const detail::StoredList<Procedure>& stored,
                                         const TokenList& query, std::size_t limit) {
  const auto& procedures = stored.items;
  if (limit == 0 || procedures.empty()) return {};
  const auto scores = stored.corpus->scores(query);
  // shared[i] is how many query words procedure i contains, and it lines up with scores[i].
  const auto shared = stored.corpus->shared(query);

  std::vector<Scored> kept;
  for (std::size_t i = 0; i < procedures.size(); ++i) {
    const auto& p = procedures[i];
    // One shared word is enough only for a very short query.
    if (p.demoted || (shared[i] < 2 && !(shared[i] == 1 && query.size() <= 2))) continue;
    // The corpus score is multiplied by (successes + 1) / (successes + failures + 2). A new
    // procedure gets 0.5, so it needs a raw score above 1.0. With 3 successes and 1 failure the
    // factor is 4/6, so a raw 1.2 gives 0.8 and is kept.
    const double score = scores[i] * (p.successes + 1.0) / (p.successes + p.failures + 2.0);
    // The threshold is strict: a score of exactly 0.5 is dropped.
    if (score > 0.5) kept.push_back({score, i});
  }
  rank(kept);
  std::vector<Procedure> out;
  for (std::size_t i = 0; i < kept.size() && i < limit; ++i)
    out.push_back(procedures[kept[i].index]);
  return out;
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.';
}

// The prefix of `s` before the first of any character in `stops`, or all of `s` when none occurs.
std::string_view cut_at(std::string_view s, std::string_view stops) {
  auto at = s.find_first_of(stops);
  return at == std::string_view::npos ? s : s.substr(0, at);
}

std::string_view drop_prefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

// Where the note of "host: note" begins. A note written with the address's
// scheme ("https://host: note") must not split at the scheme's colon.
std::size_t note_colon(std::string_view text) {
  // Scheme detection looks at the trimmed text, but the offset returned below must count from the
  // start of the untrimmed text.
  const std::string_view body = core::trim(text);
  // This is the offset of the trimmed body within `text`, so any leading white space is counted in
  // `from`.
  std::size_t from = static_cast<std::size_t>(body.data() - text.data());
  const std::string head = core::to_lower_ascii(body.substr(0, 8));
  if (head.starts_with("https://"))
    from += 8;
  else if (head.starts_with("http://"))
    from += 7;
  return text.find(':', from);
}

}  // namespace

// Tokenizes the query once and scores both stored lists with the same tokens. The raw text is
// passed only to memory recall, for matching site hosts.
Recall Mind::recall(std::string_view query, std::size_t max_memories,
                    std::size_t max_procedures) const {
  // The same token list drives the corpus scores and the shared-word counts.
  const TokenList q = tokens(query);
  Recall out;
  out.memories = recall_memories(*detail::load_list<Memory>(memories_file()), q, query,
                                 max_memories);
  out.procedures =
      recall_procedures(*detail::load_list<Procedure>(procedures_file()), q, max_procedures);
  return out;
}

// Empty when nothing was recalled, so a caller can append the result without checking. Otherwise
// one "- [kind] text" line per memory, in recall order.
std::string Recall::memories_prompt() const {
  if (memories.empty()) return "";
  std::string out = "What you know about this person (use quietly, do not recite):\n";
  for (const auto& m : memories) out += "- [" + m.kind + "] " + m.text + "\n";
  return out;
}

// Only the top procedure's steps and sites are spelled out. Each runner-up gets a one-line mention
// with its title and "when" text. Empty when there is neither a procedure nor an outcome memory.
std::string Recall::plan_prompt() const {
  std::string out;
  if (!procedures.empty()) {
    // The front entry is the highest ranked, because recall_procedures returns its list best
    // first.
    const auto& best = procedures.front();
    out += "Plan from last time (\"" + best.title + "\", worked " +
           std::to_string(best.successes) + (best.successes == 1 ? " time" : " times") +
           "; follow it, skip steps that do not apply):\n";
    for (std::size_t i = 0; i < best.steps.size(); ++i)
      out += std::to_string(i + 1) + ". " + best.steps[i] + "\n";
    if (!best.sites.empty()) {
      out += "Sites: ";
      for (std::size_t i = 0; i < best.sites.size(); ++i)
        out += (i > 0 ? ", " : "") + best.sites[i];
      out += "\n";
    }
    // Starts at 1 so that the front procedure is not listed twice.
    for (std::size_t i = 1; i < procedures.size(); ++i)
      out += "Also worked once: " + procedures[i].title + " (" + procedures[i].when + ")\n";
  }
  // Only the first outcome memory in rank order is quoted, even when several were recalled.
  auto outcome = std::find_if(memories.begin(), memories.end(),
                              [](const Memory& m) { return m.kind == "outcome"; });
  if (outcome != memories.end())
    out += "Last time a job like this ended with: " + outcome->text + "\n";
  return out;
}

// Does nothing, and takes no lock, when nothing was recalled. Otherwise it holds the mind lock
// through both read-modify-write passes, so another writer cannot slip between a list's read and
// its write.
Result<void> Mind::mark_used(const Recall& recall) const {
  if (recall.memories.empty() && recall.procedures.empty()) return {};
  // `hold` releases the lock when it is destroyed on any return path, including an early error
  // return from VELMOR_TRY.
  auto hold = VELMOR_TRY(hold_mind_lock(dir_));
  const std::string now = core::rfc3339_now();

  // A list none of whose entries were marked is left as it is, and a write
  // re-encodes only the records marked: rewriting the capped lists whole
  // cost more than the rest of a one-step job.
  std::unordered_set<std::string_view> ids;
  // The views point into `recall`'s strings, which outlive this function's use of them. Duplicate
  // ids collapse into one entry.
  for (const auto& m : recall.memories) ids.insert(m.id);
  if (!ids.empty()) {
    auto stored = memories();
    bool marked = false;
    for (auto& m : stored)
      if (ids.contains(m.id)) {
        ++m.uses;
        m.last_used = now;
        marked = true;
      }
    if (marked) VELMOR_TRY(write_list(memories_file(), stored));
  }

  if (recall.procedures.empty()) return {};
  ids.clear();
  for (const auto& p : recall.procedures) ids.insert(p.id);
  // Procedures only get a new last_used time. Unlike memories, they have no use counter to bump.
  // Records removed since recall are simply not found, and if none match, nothing is written.
  auto procedures = read_list<Procedure>(procedures_file());
  bool marked = false;
  for (auto& p : procedures)
    if (ids.contains(p.id)) {
      p.last_used = now;
      marked = true;
    }
  if (!marked) return {};
  return write_list(procedures_file(), procedures);
}

// Returns up to six notes for `host` from site memories whose host is the same or a parent domain,
// ordered by confidence plus 0.05 per past use.
std::vector<std::string> Mind::site_notes(std::string_view host) const {
  const std::string lowered = core::to_lower(core::trim(host));
  const std::string_view q = drop_prefix(lowered, "www.");

  std::vector<std::string> notes;
  std::vector<Scored> matches;
  const auto stored = detail::load_list<Memory>(memories_file());
  for (const auto& m : stored->items) {
    if (m.kind != "site") continue;
    auto h = host_of_note(m.text);
    auto colon = note_colon(m.text);
    if (!h || colon == std::string::npos) continue;
    const bool same = q == *h;
    // For q = "mail.google.com" and h = "google.com", 15 > 10, the suffix matches and q[4] is '.',
    // so it matches. The dot check stops "notgoogle.com" from matching.
    const bool subdomain = q.size() > h->size() && q.ends_with(*h) &&
                           q[q.size() - h->size() - 1] == '.';
    if (!same && !subdomain) continue;
    // The index points into `notes`, which grows in step with `matches`, so ranking can be done
    // without moving the strings.
    matches.push_back({m.confidence + 0.05 * m.uses, notes.size()});
    notes.emplace_back(core::trim(std::string_view(m.text).substr(colon + 1)));
  }
  rank(matches);
  std::vector<std::string> out;
  // Each note is moved out at most once, because every index in `matches` is distinct.
  for (std::size_t i = 0; i < matches.size() && i < 6; ++i)
    out.push_back(std::move(notes[matches[i].index]));
  return out;
}

std::optional<std::string> host_of_note(std::string_view text) {
  const std::string lowered = core::to_lower(core::trim(text));
  std::string_view s = lowered;
  // The text is already lowercased here, so plain prefix checks are enough for the scheme.
  s = s.starts_with("https://") ? s.substr(8) : drop_prefix(s, "http://");
  // The first colon remaining after the scheme is the note separator, so everything from it on is
  // dropped.
  s = core::trim(cut_at(s, ":"));
  s = cut_at(drop_prefix(s, "www."), "/");
  if (s.find('.') == std::string_view::npos) return std::nullopt;
  if (!std::all_of(s.begin(), s.end(), is_host_char)) return std::nullopt;
  return std::string(s);
}

std::optional<std::string> host_of(std::string_view url) {
  std::string_view s = core::trim(url);
  auto scheme = s.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  s = cut_at(s.substr(scheme + 3), "#/?");
  // Uses the last '@' so that everything before it (user information) is dropped.
  if (auto at = s.rfind('@'); at != std::string_view::npos) s = s.substr(at + 1);
  s = cut_at(s, ":");
  std::string host = core::to_lower(core::trim(s));
  if (host.find('.') == std::string::npos) return std::nullopt;
  return host;
}

}  // namespace velmor::mind
