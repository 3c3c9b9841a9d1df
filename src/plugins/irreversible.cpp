// Which plugin tools act irreversibly: the manifest's patterns, and the
// words of the tool's own name.
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"
#include "plugins/plugins.h"
#include "tools/page_reading.h"

namespace velmor::plugins {
namespace {

// Compared whole against the lowercased words split from a tool name. "create_issue" matches
// through "create", but "sendmail" is one word and matches nothing.
constexpr std::array<std::string_view, 33> kIrreversibleWords{
    "pay",     "purchase", "buy",     "charge", "send",   "post",    "publish", "deploy", "delete",
    "remove",  "destroy",  "drop",    "cancel", "transfer", "submit", "archive", "merge",  "push",
    "release", "email",    "message", "tweet",  "order",  "book",    "refund",  "invite", "revoke",
    "create",  "update",   "write",   "execute", "run",   "upload"};

// Case-sensitive. Handles "*", "prefix*", "*suffix" and exact names, plus head*tail for any other
// pattern with stars. Only the pattern is trimmed, not the name.
bool pattern_matches(std::string_view pattern, std::string_view name) {
  pattern = core::trim(pattern);
  auto stars = std::count(pattern.begin(), pattern.end(), '*');
  if (pattern == "*") return true;
  if (stars == 1 && pattern.ends_with('*')) return name.starts_with(pattern.substr(0, pattern.size() - 1));
  if (stars == 1 && pattern.starts_with('*')) return name.ends_with(pattern.substr(1));
  if (stars == 0) return name == pattern;
  // The tail after the first star is literal: "*sync*" matches only names
  // ending in "sync*", never a containment test.
  auto star = pattern.find('*');
  // The length check keeps head and tail from overlapping. "ab*ba" does not match "aba", because 3
  // is less than 2 + 2.
  std::string_view head = pattern.substr(0, star), tail = pattern.substr(star + 1);
  return name.size() >= head.size() + tail.size() && name.starts_with(head) && name.ends_with(tail);
}

struct CodePoint {
  std::int32_t value;
  std::string_view bytes;
};

// Splits UTF-8 into code points. An invalid byte becomes its own one-byte entry with value -1, so
// every byte is kept and the loop always advances.
std::vector<CodePoint> code_points(std::string_view text) {
  std::vector<CodePoint> out;
  std::size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 1;
    out.push_back({n > 0 ? cp : -1, text.substr(i, len)});
    i += len;
  }
  return out;
}

// "sendEmail" → send, email; "HTMLParser" → html, parser; "create_issue" →
// create, issue.
std::vector<std::string> name_words(std::string_view name) {
  auto cps = code_points(name);
  // Both tests are false past the end and for invalid entries, so the neighbour checks below need
  // no bounds handling.
  auto upper = [&](std::size_t k) { return k < cps.size() && cps[k].value >= 0 && utf8proc_isupper(cps[k].value); };
  auto lower = [&](std::size_t k) { return k < cps.size() && cps[k].value >= 0 && utf8proc_islower(cps[k].value); };
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    // Only ASCII letters are lowered, so a non-ASCII uppercase letter keeps its case and cannot
    // equal a listed word.
    if (!word.empty()) words.push_back(core::to_lower_ascii(word));
    word.clear();
  };
  for (std::size_t k = 0; k < cps.size(); ++k) {
    auto c = cps[k].value;
    // Separators end the current word and are dropped.
    if (c == ' ' || c == '-' || c == '.' || c == '/' || c == '_') {
      flush();
      continue;
    }
    // An uppercase letter starts a new word after a lowercase one, or when a lowercase one follows
    // it. In "HTMLParser", P is followed by 'a', so the split falls before P and "HTML" stays
    // whole.
    if (upper(k) && ((k > 0 && lower(k - 1)) || lower(k + 1))) flush();
    word += cps[k].bytes;
  }
  flush();
  return words;
}

}  // namespace

// Manifest patterns are checked first; then any single listed word in the name flags the tool.
// With no patterns, the name check alone decides.
bool is_irreversible(const std::vector<std::string>& patterns, std::string_view tool) {
  for (const auto& pattern : patterns)
    if (pattern_matches(pattern, tool)) return true;
  for (const auto& word : name_words(tool))
    if (std::find(kIrreversibleWords.begin(), kIrreversibleWords.end(), word) != kIrreversibleWords.end())
      return true;
  return false;
}

// Returns the first line that is non-blank after trimming, passed through tools::truncate at 110.
// If every line is blank, it returns an empty string.
std::string first_line(std::string_view description) {
  std::size_t start = 0;
  while (start <= description.size()) {
    auto end = description.find('\n', start);
    auto line = core::trim(description.substr(start, end == std::string_view::npos ? end : end - start));
    if (!line.empty()) return tools::truncate(line, 110);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return "";
}

}  // namespace velmor::plugins
