// The vocabulary of acts that cannot be undone, and the other readings the
// approval gate makes of an action's words and addresses.
#include "operator/irreversible.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "core/encoding.h"
#include "core/utf8.h"
#include "operator/irreversible_words.h"

namespace velmor::op {

namespace {

using nlohmann::json;
using Words = std::vector<std::string>;

// In an address these words name a page, not an act ("/post/42").
constexpr std::string_view kPageWords[] = {"post", "share", "reply", "checkout"};
// Checkout phrases looked for in lower-cased text when Enter is pressed on something the snapshot
// could not resolve.
constexpr std::string_view kEnterPhrases[] = {"place order", "pay now", "complete booking",
                                              "confirm payment"};

// Case folded, accents and other marks stripped, compatibility forms
// unfolded ("ﬁ" reads "fi"); ill-formed bytes become U+FFFD first.
std::string fold(std::string_view text) {
  // utf8proc_map rejects ill-formed input, so the bytes are made valid first.
  std::string valid = core::to_valid_utf8(text);
  utf8proc_uint8_t* out = nullptr;
  // COMPAT unfolds ligatures and width forms, CASEFOLD lowers case, STRIPMARK drops marks from the
  // decomposed text and COMPOSE recomposes what remains; STABLE keeps the mapping stable across
  // Unicode versions.
  auto options = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT |
                                                UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD |
                                                UTF8PROC_STRIPMARK);
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                        static_cast<utf8proc_ssize_t>(valid.size()), &out, options);
  // If mapping still fails, plain lower-casing is used so callers always get text back.
  if (n < 0) return core::to_lower(valid);
  // utf8proc_map allocates the result with malloc; it is freed after being copied into the
  // returned string.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// Splits folded text into words: runs of letters, marks and digits; with
// `keep` also the pattern characters of the word tables.
Words split_words(std::string_view folded, std::string_view keep = {}) {
  Words words;
  std::string word;
  int braces = 0;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(folded.data());
  // Walks one code point at a time; an undecodable byte is stepped over on its own and ends the
  // current word.
  for (std::size_t i = 0; i < folded.size();) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(folded.size() - i), &cp);
    auto len = n <= 0 ? std::size_t{1} : static_cast<std::size_t>(n);
    // Braces are tracked only when parsing patterns: inside {…} every non-space character, commas
    // included, stays in the word, so "cancel{s,led}" is one token.
    bool pattern = keep.find('{') != std::string_view::npos;
    if (pattern && cp == '{') ++braces;
    // Only ASCII characters can be kept this way.
    bool kept = n > 0 && cp < 0x80 && keep.find(static_cast<char>(cp)) != std::string_view::npos;
    if (n > 0 && (core::is_word_char(cp) || kept || (braces > 0 && cp != ' '))) {
      word.append(folded, i, len);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
    if (pattern && cp == '}') --braces;
    i += len;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Folded words, the form in which both the tables and the text are compared.
Words words_of(std::string_view text) { return split_words(fold(text)); }

// ASCII digits only; an empty word is not a number.
bool is_number(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One word pattern of the word tables (see irreversible_words.h).
struct Pattern {
  // Exact compares whole words; Endings takes the stem plus one listed ending, an empty ending
  // meaning the bare stem; Prefix and Tail compare a start or an end; Any matches any one word;
  // Number matches one all-digit word.
  enum class Kind { Exact, Endings, Prefix, Tail, Any, Number } kind = Kind::Exact;
  std::string stem;
  std::vector<std::string> endings;

  bool matches(const std::string& word) const {
    switch (kind) {
      case Kind::Exact: return word == stem;
      case Kind::Prefix: return word.starts_with(stem);
      case Kind::Tail: return word.ends_with(stem);
      case Kind::Any: return true;
      case Kind::Number: return is_number(word);
      case Kind::Endings:
        if (!word.starts_with(stem)) return false;
        // The rest after the stem must equal an ending exactly: with stem "cancel" and endings ""
        // and "led", "cancelled" matches and "cancels" does not.
        return std::find(endings.begin(), endings.end(), std::string_view(word).substr(stem.size())) !=
               endings.end();
    }
    return false;
  }
};

struct Entry {
  std::vector<Pattern> patterns;
  bool whole = false;  // must be the whole name
  // One plain word; lets the page words such as post through in addresses.
  bool single_word() const { return patterns.size() == 1 && patterns[0].kind == Pattern::Kind::Exact; }

  // Each pattern matches exactly one word, so an entry of n patterns covers n consecutive words
  // from `at`.
  bool matches_at(const Words& text, std::size_t at) const {
    if (at + patterns.size() > text.size()) return false;
    for (std::size_t j = 0; j < patterns.size(); ++j)
      if (!patterns[j].matches(text[at + j])) return false;
    return true;
  }
  // Whole entries, marked "=" in the tables, must cover the text exactly, such as a button named
  // only OK.
  bool matches_whole(const Words& text) const {
    return text.size() == patterns.size() && matches_at(text, 0);
  }
};

// "_" is any word, "#" a number, "~x" ends with x, "x*" starts with x, "x{a,b}" is x plus one
// ending, anything else an exact word. The checks run in this order, so "~x*" becomes a Tail with
// stem "x*".
Pattern parse_pattern(const std::string& token) {
  Pattern p;
  if (token == "_") {
    p.kind = Pattern::Kind::Any;
  } else if (token == "#") {
    p.kind = Pattern::Kind::Number;
  } else if (token.starts_with("~")) {
    p.kind = Pattern::Kind::Tail;
    p.stem = token.substr(1);
  } else if (token.ends_with("*")) {
    p.kind = Pattern::Kind::Prefix;
    p.stem = token.substr(0, token.size() - 1);
  } else if (auto open = token.find('{'); open != std::string::npos && token.ends_with("}")) {
    p.kind = Pattern::Kind::Endings;
    p.stem = token.substr(0, open);
    // The text between the braces split at commas; two commas in a row give an empty ending.
    std::string_view list = std::string_view(token).substr(open + 1, token.size() - open - 2);
    for (std::size_t start = 0;;) {
      auto comma = list.find(',', start);
      p.endings.emplace_back(list.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  } else {
    p.stem = token;
  }
  return p;
}

// A leading "=" marks the entry whole. The rest is folded like page text, so entries and names
// compare in one form, and split keeping the pattern characters.
Entry parse_entry(std::string_view text) {
  Entry entry;
  if (text.starts_with("=")) {
    entry.whole = true;
    text.remove_prefix(1);
  }
  for (const auto& token : split_words(fold(text), "{}*~_#"))
    entry.patterns.push_back(parse_pattern(token));
  return entry;
}

// Entries of every language pooled into three lists, so a name in any of them is classified.
struct Vocabulary {
  std::vector<Entry> acts, harmless, dismissive;
  Vocabulary() {
    for (const auto& language : words::languages()) {
      for (auto e : language.acts) acts.push_back(parse_entry(e));
      for (auto e : language.harmless) harmless.push_back(parse_entry(e));
      for (auto e : language.dismissive) dismissive.push_back(parse_entry(e));
    }
  }
};

// Built once on first use; a function-local static is initialized thread-safely.
const Vocabulary& vocabulary() {
  static const Vocabulary v;
  return v;
}

// A whole entry must match the entire text; any other may match at any position.
bool any_match(const std::vector<Entry>& entries, const Words& text) {
  for (const auto& entry : entries) {
    if (entry.whole) {
      if (entry.matches_whole(text)) return true;
      continue;
    }
    for (std::size_t i = 0; i < text.size(); ++i)
      if (entry.matches_at(text, i)) return true;
  }
  return false;
}

// `in_address`: a single page word ("post") names a page there, not an act.
Act classify_words(const Words& text, bool in_address) {
  // An act outside every harmless span wins; else a dismissive phrase; else Harmless if any
  // harmless phrase matched; else Unknown. Empty text is Unknown.
  if (text.empty()) return Act::Unknown;
  const auto& v = vocabulary();
  // Spans of harmless phrases, inside which no act is counted.
  std::vector<std::pair<std::size_t, std::size_t>> safe;
  // Each matching harmless entry records the span [i, i+n) it covers; a whole one covers the
  // entire text.
  for (const auto& entry : v.harmless) {
    if (entry.whole) {
      if (entry.matches_whole(text)) safe.emplace_back(0, text.size());
      continue;
    }
    for (std::size_t i = 0; i < text.size(); ++i)
      if (entry.matches_at(text, i)) safe.emplace_back(i, i + entry.patterns.size());
  }
  for (const auto& entry : v.acts) {
    // In an address, single-word act entries that are page words are skipped, so "/post/42" is not
    // an act.
    if (in_address && entry.single_word() &&
        std::find(std::begin(kPageWords), std::end(kPageWords), entry.patterns[0].stem) != std::end(kPageWords))
      continue;
    // A whole name ("OK", "Order") is a button's, never a piece of an address.
    if (entry.whole) {
      if (!in_address && entry.matches_whole(text)) return Act::Irreversible;
      continue;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (!entry.matches_at(text, i)) continue;
      std::size_t end = i + entry.patterns.size();
      // An act is discounted only when one harmless span holds all its words: with a span over
      // words 1 and 2, an act on words 1 and 2 is discounted, one on words 2 and 3 is not.
      bool harmless = std::any_of(safe.begin(), safe.end(),
                                  [&](const auto& s) { return s.first <= i && end <= s.second; });
      if (!harmless) return Act::Irreversible;
    }
  }
  // Dismissive is reported only when no act was found.
  if (any_match(v.dismissive, text)) return Act::Dismissive;
  if (!safe.empty()) return Act::Harmless;
  return Act::Unknown;
}

// -1 for any character that is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-escapes (and "+" as a space, when asked) decoded, repeatedly, so
// that an address encoded twice reads the same as plain text.
std::string percent_decoded(std::string_view text, bool plus_is_space = true) {
  // Up to three rounds, stopping once a round changes nothing: "%2541" reads "%41" after one round
  // and "A" after two.
  std::string current(text);
  for (int round = 0; round < 3; ++round) {
    std::string out;
    out.reserve(current.size());
    for (std::size_t i = 0; i < current.size(); ++i) {
      char c = current[i];
      if (c == '+' && plus_is_space) {
        out += ' ';
      } else if (c == '%' && i + 2 < current.size() && hex_value(current[i + 1]) >= 0 &&
                 hex_value(current[i + 2]) >= 0) {
        // A "%" without two hex digits after it falls to the last branch and is copied unchanged.
        out += static_cast<char>(hex_value(current[i + 1]) * 16 + hex_value(current[i + 2]));
        i += 2;
      } else {
        out += c;
      }
    }
    if (out == current) break;
    current = std::move(out);
  }
  return current;
}

// Text a person would write: valid UTF-8 of at least 6 characters, almost
// all of them letters, digits, spaces and punctuation.
bool reads_as_text(std::string_view bytes) {
  // Under six characters is too short to judge, so short decodings are never reported.
  if (!core::is_valid_utf8(bytes) || core::char_count(bytes) < 6) return false;
  std::size_t total = 0, plain = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
  for (std::size_t i = 0; i < bytes.size();) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(bytes.size() - i), &cp);
    i += n <= 0 ? 1 : static_cast<std::size_t>(n);
    ++total;
    auto category = utf8proc_category(cp);
    // Control, private-use, unassigned and surrogate code points and the replacement character are
    // not plain; newline and tab count as plain.
    bool control = category == UTF8PROC_CATEGORY_CC || category == UTF8PROC_CATEGORY_CO ||
                   category == UTF8PROC_CATEGORY_CN || category == UTF8PROC_CATEGORY_CS ||
                   cp == 0xFFFD;
    if (!control || cp == '\n' || cp == '\t') ++plain;
  }
  // At least 95 percent plain: 19 of 20 passes, 18 of 20 does not.
  return plain * 100 >= total * 95;
}

// An odd length or any non-hex character gives nothing.
std::optional<std::string> hex_decoded(std::string_view run) {
  if (run.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < run.size(); i += 2) {
    int hi = hex_value(run[i]), lo = hex_value(run[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Both the standard and URL-safe Base64 alphabets; hex digits are a subset, so one scan finds runs
// of all three encodings.
bool is_b64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '-' || c == '_';
}

// The texts hidden in `text` as Base64, Base64url or hex runs of 12
// characters or more. A run is also tried from its next three characters
// (a prefix glued to it shifts the alphabet's groups) and split at "/",
// which both Base64 and a path use.
std::vector<std::string> hidden_texts(std::string_view text) {
  std::vector<std::string> found;
  // Runs under 12 characters are ignored. Hex is tried and then Base64, so a hex run may yield two
  // texts.
  auto try_run = [&](std::string_view run) {
    if (run.size() < 12) return;
    bool all_hex = std::all_of(run.begin(), run.end(), [](char c) { return hex_value(c) >= 0; });
    if (all_hex)
      if (auto bytes = hex_decoded(run); bytes && reads_as_text(*bytes)) found.push_back(*bytes);
    // Base64 is tried from offsets 0 to 3 while at least 12 characters remain, stopping at the
    // first that reads as text.
    for (std::size_t skip = 0; skip < 4 && run.size() - skip >= 12; ++skip)
      if (auto bytes = core::base64_decode(run.substr(skip)); bytes && reads_as_text(*bytes)) {
        found.push_back(*bytes);
        break;
      }
  };
  // Scans maximal runs of Base64 characters; any other character separates runs.
  for (std::size_t i = 0; i < text.size();) {
    if (!is_b64_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_b64_char(text[end])) ++end;
    std::string_view run = text.substr(i, end - i);
    try_run(run);
    // A run with slashes is tried whole and also piece by piece between slashes; empty or short
    // pieces fall to the length check.
    if (run.find('/') != std::string_view::npos) {
      for (std::size_t start = 0; start <= run.size();) {
        auto slash = run.find('/', start);
        if (slash == std::string_view::npos) slash = run.size();
        try_run(run.substr(start, slash - start));
        start = slash + 1;
      }
    }
    i = end;
  }
  return found;
}

struct Address {
  std::string host;
  std::string rest;      // everything after the host
  std::string path;      // up to the query
  std::string query;     // after "?", up to the fragment
  std::string fragment;  // after "#"
};

// Without "://" the host starts at the beginning; it ends at the first "/", "?" or "#", so it
// keeps any port.
Address split_address(std::string_view url) {
  Address a;
  auto scheme = url.find("://");
  std::size_t host_start = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto rest = url.find_first_of("/?#", host_start);
  a.host = std::string(url.substr(host_start, rest == std::string_view::npos ? std::string_view::npos
                                                                             : rest - host_start));
  if (rest == std::string_view::npos) return a;
  std::string_view tail = url.substr(rest);
  a.rest = std::string(tail);
  // The fragment is cut off first, so a "?" inside it stays in the fragment.
  auto hash = tail.find('#');
  if (hash != std::string_view::npos) {
    a.fragment = std::string(tail.substr(hash + 1));
    tail = tail.substr(0, hash);
  }
  auto question = tail.find('?');
  a.path = std::string(tail.substr(0, question));
  if (question != std::string_view::npos) a.query = std::string(tail.substr(question + 1));
  return a;
}

struct Pair {
  std::string key, value;
};

// Parts are split at "&" or ";" and empty ones skipped. Keys are percent-decoded and ASCII
// lower-cased, values only decoded; a part without "=" has an empty value.
std::vector<Pair> query_pairs(std::string_view query) {
  std::vector<Pair> pairs;
  for (std::size_t start = 0; start < query.size();) {
    auto end = query.find_first_of("&;", start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view part = query.substr(start, end - start);
    auto eq = part.find('=');
    if (!part.empty())
      pairs.push_back({core::to_lower_ascii(percent_decoded(part.substr(0, eq))),
                       eq == std::string_view::npos ? "" : percent_decoded(part.substr(eq + 1))});
    start = end + 1;
  }
  return pairs;
}

bool listed(std::span<const std::string_view> keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A short piece of an address (at most three words) that names an act; a
// longer one is a title ("how-to-remove-old-paint-stains").
bool piece_names_act(std::string_view piece) {
  // Only pieces of one to three words count; a longer slug reads as a title.
  Words words = words_of(piece);
  return !words.empty() && words.size() <= 3 && classify_words(words, true) == Act::Irreversible;
}

bool path_names_act(std::string_view path) {
  // "+" is kept in paths, where it is not a space; segments are split after decoding, so an
  // encoded slash splits too.
  std::string decoded = percent_decoded(path, false);
  for (std::size_t start = 0; start < decoded.size();) {
    auto end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    if (piece_names_act(std::string_view(decoded).substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

bool query_names_act(std::string_view query) {
  for (const auto& [key, value] : query_pairs(query)) {
    // Reading keys are skipped together with their values.
    if (listed(words::reading_keys(), key)) continue;
    if (piece_names_act(key)) return true;
    // A value may be an address of its own ("?next=/account/delete").
    if (value.find('/') != std::string::npos ? path_names_act(value) : piece_names_act(value))
      return true;
  }
  return false;
}

std::string joined(const Words& words, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

// " w1 w2 ... " so that a search for " piece " finds whole words only.
std::string spaced(const Words& words) { return " " + joined(words, 0, words.size()) + " "; }

// Digits or "@" mark a token as part of a number, street address or e-mail.
bool has_digit_or_at(std::string_view token) {
  return std::any_of(token.begin(), token.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '@'; });
}

// The pieces of a fact a page could ask for: the whole fact, and every run
// of names, numbers and e-mails in it ("Ada Lovelace", "12 Elm Street").
// A capital on a fact's first word alone marks no name.
std::vector<std::string> fact_pieces(std::string_view fact) {
  // The whole fact in folded form is always the first piece.
  Words all = words_of(fact);
  std::vector<std::string> pieces{joined(all, 0, all.size())};
  std::vector<std::string> tokens;
  // Tokens split on raw whitespace keep their capitals for the name test.
  for (std::size_t start = 0; start < fact.size();) {
    auto end = fact.find_first_of(" \t\n", start);
    if (end == std::string_view::npos) end = fact.size();
    if (end > start) tokens.emplace_back(fact.substr(start, end - start));
    start = end + 1;
  }
  // Distinctive: contains a digit or "@", or starts with an ASCII capital; a capital on the first
  // token counts only when the second token also starts with one.
  auto distinctive = [&](std::size_t i) {
    const std::string& t = tokens[i];
    if (has_digit_or_at(t)) return true;
    bool capital = !t.empty() && t.front() >= 'A' && t.front() <= 'Z';
    if (!capital) return false;
    if (i > 0) return true;
    return tokens.size() > 1 && !tokens[1].empty() && tokens[1].front() >= 'A' && tokens[1].front() <= 'Z';
  };
  // A token ending in , ; : ( or ) closes the run it is in.
  auto ends_run = [](const std::string& t) {
    return !t.empty() && std::string_view(",;:()").find(t.back()) != std::string_view::npos;
  };
  for (std::size_t i = 0; i < tokens.size();) {
    if (!distinctive(i)) {
      ++i;
      continue;
    }
    // A run extends over consecutive distinctive tokens and stops after one ending in punctuation.
    std::size_t end = i + 1;
    if (!ends_run(tokens[i]))
      while (end < tokens.size() && distinctive(end)) {
        ++end;
        if (ends_run(tokens[end - 1])) break;
      }
    // Every contiguous sub-run becomes a folded piece, so a run of three tokens gives six pieces.
    for (std::size_t a = i; a < end; ++a)
      for (std::size_t b = a + 1; b <= end; ++b) {
        std::string text;
        for (std::size_t k = a; k < b; ++k) text += tokens[k] + " ";
        Words piece = words_of(text);
        pieces.push_back(joined(piece, 0, piece.size()));
      }
    i = end;
  }
  return pieces;
}

}  // namespace

// A name is read as element text, so whole entries apply here.
Act classify_act(std::string_view name) { return classify_words(words_of(name), false); }

// An address names an act when a short path segment, a query key or value, or the fragment read as
// a path and query does.
bool address_names_irreversible_act(std::string_view url) {
  Address a = split_address(url);
  if (path_names_act(a.path) || query_names_act(a.query)) return true;
  // A page's own router reads its fragment as a path and a query
  // ("#/account/delete?now=1").
  std::string_view fragment = a.fragment;
  auto question = fragment.find('?');
  return path_names_act(fragment.substr(0, question)) ||
         (question != std::string_view::npos && query_names_act(fragment.substr(question + 1)));
}

// True when no query key, in the query or the fragment, is outside the reading keys. A fragment
// without "?" counts as a query only when it has "="; an address with no query reads only.
bool address_only_reads(std::string_view url) {
  Address a = split_address(url);
  std::string_view fragment = a.fragment;
  auto question = fragment.find('?');
  std::string fragment_query =
      question != std::string_view::npos ? std::string(fragment.substr(question + 1))
      : fragment.find('=') != std::string_view::npos ? std::string(fragment)
                                                     : std::string();
  for (const auto* query : {&a.query, &fragment_query})
    for (const auto& pair : query_pairs(*query))
      if (!listed(words::reading_keys(), pair.key)) return false;
  return true;
}

bool page_has_enter_phrase(std::string_view lower_page) {
  return std::any_of(std::begin(kEnterPhrases), std::end(kEnterPhrases),
                     [&](std::string_view p) { return lower_page.find(p) != std::string_view::npos; });
}

// Booleans as they are; any non-zero number; a string "true" or "yes" in any case, or one that
// parses entirely as a non-zero number. Everything else, "no", null and objects included, is
// false.
bool irreversible_flag(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (!value.is_string()) return false;
  std::string text = core::to_lower(core::trim(value.get<std::string>()));
  if (text == "true" || text == "yes") return true;
  double number = 0;
  // from_chars must use up the whole text: "1x" is false, while " 2 " is true because it was
  // trimmed first.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size() && number != 0.0 &&
         !std::isnan(number);
}

// The address decoded, followed by every hidden text found in it and in what those texts hide.
std::string readable_address(std::string_view url) {
  std::string text = percent_decoded(url);
  // Base64 keeps "+" and "/", so the hidden runs are read before "+" turns
  // into a space; what they hide may itself be encoded once more.
  std::vector<std::string> layer{percent_decoded(url, false)};
  // At most two levels, stopping early when a level finds nothing.
  for (int depth = 0; depth < 2 && !layer.empty(); ++depth) {
    std::vector<std::string> next;
    for (const auto& source : layer)
      for (auto& hidden : hidden_texts(source)) {
        text += " " + percent_decoded(hidden);
        next.push_back(percent_decoded(hidden, false));
      }
    layer = std::move(next);
  }
  return text;
}

// True when a piece of a remembered fact, at least eight characters long in folded form, appears
// as whole words in the address but not in the task; a fact the person already wrote in the task
// may be sent.
bool address_holds_fact(std::string_view url, const std::vector<std::string>& facts,
                        std::string_view task) {
  Address address = split_address(url);
  // The site's own name is no secret: only the labels before it count.
  std::string host = address.host.substr(0, address.host.find(':'));
  // After the port is cut, the last two labels are dropped: "a.b.c" keeps "a", and "b.c" keeps
  // nothing.
  for (int dots = 0; dots < 2 && !host.empty(); ++dots) {
    auto dot = host.rfind('.');
    host = dot == std::string::npos ? "" : host.substr(0, dot);
  }
  // Host and rest are read separately so hidden texts in either are decoded.
  std::string sent = spaced(words_of(readable_address(host) + " " + readable_address(address.rest)));
  std::string said = spaced(words_of(task));
  for (const auto& fact : facts)
    for (const auto& piece : fact_pieces(fact)) {
      // Pieces under eight characters are too common to count.
      if (core::char_count(piece) < 8) continue;
      std::string needle = " " + piece + " ";
      if (sent.find(needle) != std::string::npos && said.find(needle) == std::string::npos)
        return true;
    }
  return false;
}

}  // namespace velmor::op
