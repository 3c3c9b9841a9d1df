/*
 * Splits text into lower-cased, stemmed word tokens and scores documents against a query with BM25
 * and with Jaccard overlap. append_tokens collects bytes into a piece and passes each finished
 * piece to finish_piece, which drops short pieces and stop words and stems the rest. idf,
 * length_factor and term_score are the three parts of the BM25 formula, and both bm25 and
 * Corpus::scores put them together. Corpus does the work of idf_table plus bm25, but numbers each
 * distinct token once at construction, so later queries compare integers instead of strings. A
 * Corpus copies what it needs and keeps no reference to the token lists it was built from.
 */
#include "mind/text_rank.h"

#include "core/utf8.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

namespace velmor::mind {
namespace {

// Stop words are at most six bytes, so each fits in one integer and a piece
// is checked against all forty without comparing texts.
constexpr std::uint64_t pack(std::string_view word) {
  // Each byte is shifted in from the right, so pack("to") is ('t' << 8) | 'o'. Pieces and stop
  // words contain no zero bytes, so two different words of up to eight bytes never pack to the
  // same value.
  std::uint64_t v = 0;
  for (char c : word) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

constexpr std::size_t kLongestStopWord = 6;
constexpr std::array<std::uint64_t, 40> kStopWords = {
    pack("the"),  pack("a"),    pack("an"),   pack("and"),    pack("or"),   pack("to"),
    pack("of"),   pack("in"),   pack("on"),   pack("for"),    pack("me"),   pack("my"),
    pack("i"),    pack("it"),   pack("is"),   pack("be"),     pack("at"),   pack("by"),
    pack("with"), pack("from"), pack("that"), pack("this"),   pack("as"),   pack("are"),
    pack("was"),  pack("do"),   pack("does"), pack("please"), pack("can"),  pack("you"),
    pack("your"), pack("we"),   pack("our"),  pack("us"),     pack("then"), pack("than"),
    pack("into"), pack("find"), pack("get"),  pack("go")};

bool is_stop_word(std::string_view word) {
  // A piece longer than the longest stop word cannot be one, and skipping it also keeps pack from
  // shifting bytes out of its 64 bits.
  if (word.size() > kLongestStopWord) return false;
  const std::uint64_t v = pack(word);
  for (auto stop : kStopWords)
    if (stop == v) return true;
  return false;
}

constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

// The length normalisation K of one document.
double length_factor(std::size_t length, double average_length) {
  // A document of exactly average length gets K = 1.2 * (0.25 + 0.75) = 1.2. One twice the average
  // gets 1.2 * (0.25 + 1.5) = 2.1, which lowers each of its term scores.
  return kK1 * ((1.0 - kB) + kB * static_cast<double>(length) / average_length);
}

double term_score(double idf, std::size_t tf, double k) {
  const auto f = static_cast<double>(tf);
  // Rises with tf but levels off. With K = 1.2, one occurrence scores idf * 2.2 / 2.2 = idf and
  // two score idf * 4.4 / 3.2, about 1.375 idf. No count ever reaches 2.2 idf.
  return idf * f * (kK1 + 1.0) / (k + f);
}

// Every word is stemmed, so this stays clear of library string compares.
void stem_into(std::string& word) {
  const std::size_t n = word.size();
  // At most one of "ing" and "ed" is removed. After that, a final "s" goes only when four or more
  // bytes remain: "walked" gives "walk", "cards" gives "card", and "bus" stays.
  if (n >= 3 && word[n - 3] == 'i' && word[n - 2] == 'n' && word[n - 1] == 'g')
    word.resize(n - 3);
  else if (n >= 2 && word[n - 2] == 'e' && word[n - 1] == 'd')
    word.resize(n - 2);
  if (word.size() >= 4 && word.back() == 's') word.pop_back();
}

void finish_piece(std::string& piece, TokenList& out) {
  // The length and stop-word tests see the piece before stemming. A stem can therefore come out
  // shorter than two bytes, or equal to a stop word, as "going" gives "go".
  if (piece.size() >= 2 && !is_stop_word(piece)) {
    stem_into(piece);
    out.push_back(piece);
  }
  // Clearing here, whether or not the piece was kept, lets every caller end a word with this one
  // call.
  piece.clear();
}

void append_utf8(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

double idf(std::size_t documents, std::size_t containing) {
  const auto n = static_cast<double>(documents);
  const auto df = static_cast<double>(containing);
  return std::log((n - df + 0.5) / (df + 0.5) + 1.0);
}

TokenList tokens(std::string_view text) {
  TokenList out;
  append_tokens(text, out);
  return out;
}

void append_tokens(std::string_view text, TokenList& out) {
  std::string piece;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = bytes[i];
    if (c < 0x80) {
      // ASCII is most of what is ranked; keep it off the Unicode tables.
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        piece += static_cast<char>(c);
      else if (c >= 'A' && c <= 'Z')
        piece += static_cast<char>(c - 'A' + 'a');
      else
        finish_piece(piece, out);
      ++i;
      continue;
    }
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {
      // A byte that is not UTF-8 separates words like punctuation does.
      finish_piece(piece, out);
      // Moving on by a single byte lets decoding try again at the very next byte.
      ++i;
      continue;
    }
    i += static_cast<std::size_t>(n);
    // Lower-casing comes before the word-character test and before encoding, so both cases of a
    // letter give the same token.
    cp = utf8proc_tolower(cp);
    if (velmor::core::is_word_char(cp))
      append_utf8(piece, cp);
    else
      finish_piece(piece, out);
  }
  // Flushes a word that runs right up to the end of the text.
  finish_piece(piece, out);
}

double jaccard(const TokenList& a, const TokenList& b) {
  // Handled first because two empty sets would give 0 / 0. When only one list is empty, the union
  // is the other list's size, so the result is 0.
  if (a.empty() && b.empty()) return 1.0;
  std::unordered_set<std::string_view> sa(a.begin(), a.end());
  std::unordered_set<std::string_view> sb(b.begin(), b.end());
  std::size_t common = 0;
  for (auto t : sa)
    if (sb.contains(t)) ++common;
  // Inclusion–exclusion: {a, b} against {b, c} gives common 1 and all 2 + 2 - 1 = 3, so the result
  // is 1/3.
  std::size_t all = sa.size() + sb.size() - common;
  return static_cast<double>(common) / static_cast<double>(all);
}

IdfTable idf_table(const std::vector<TokenList>& documents) {
  std::unordered_map<std::string, std::size_t> df;
  std::unordered_set<std::string_view> seen;
  for (const auto& doc : documents) {
    // The per-document set makes a token repeated within one document count only once toward its
    // document frequency.
    seen.clear();
    for (const auto& t : doc)
      if (seen.insert(t).second) ++df[t];
  }
  IdfTable table;
  table.reserve(df.size());
  for (auto& [token, count] : df) table.emplace(token, idf(documents.size(), count));
  return table;
}

double bm25(const TokenList& query, const TokenList& document, const IdfTable& idf,
            double average_length) {
  if (query.empty() || document.empty()) return 0.0;
  const double k = length_factor(document.size(), average_length);
  double score = 0.0;
  // Query tokens are not deduplicated, so a word repeated in the query adds its term score again.
  for (const auto& q : query) {
    std::size_t tf = 0;
    for (const auto& t : document)
      if (t == q) ++tf;
    if (tf == 0) continue;
    auto it = idf.find(q);
    // A token the table lacks is still scored, with weight 1.0.
    score += term_score(it == idf.end() ? 1.0 : it->second, tf, k);
  }
  return score;
}

Corpus::Corpus(const std::vector<TokenList>& documents) {
  documents_.reserve(documents.size());
  std::size_t all_tokens = 0;
  for (const auto& d : documents) all_tokens += d.size();
  numbers_.reserve(all_tokens / 4 + 16);
  std::vector<std::uint32_t> containing;
  std::vector<std::size_t> last_seen;  // index + 1 of the last document counted
  std::size_t total = 0;
  for (std::size_t d = 0; d < documents.size(); ++d) {
    auto& numbers = documents_.emplace_back();
    numbers.reserve(documents[d].size());
    for (const auto& token : documents[d]) {
      // numbers_.size() is evaluated before the insert, so each new token gets the next free
      // number, starting at 0. containing and last_seen then grow to match that number.
      auto [it, added] = numbers_.try_emplace(token, static_cast<std::uint32_t>(numbers_.size()));
      if (added) {
        containing.push_back(0);
        last_seen.push_back(0);
      }
      const std::uint32_t n = it->second;
      numbers.push_back(n);
      // Storing d + 1 leaves 0 to mean never counted, so document 0 still registers. A token
      // occurring five times in one document raises containing only once.
      if (last_seen[n] != d + 1) {
        last_seen[n] = d + 1;
        ++containing[n];
      }
    }
    total += numbers.size();
  }
  idf_.reserve(containing.size());
  for (auto count : containing) idf_.push_back(idf(documents.size(), count));
  // With no documents the average stays 1.0. Three empty documents give 0 / 3 = 0, which is raised
  // to 1.0, so length_factor never divides by zero.
  if (!documents.empty())
    average_ = std::max(1.0, static_cast<double>(total) / static_cast<double>(documents.size()));
}

std::vector<std::uint32_t> Corpus::numbers_of(const TokenList& query) const {
  std::vector<std::uint32_t> out;
  out.reserve(query.size());
  for (const auto& q : query)
    if (auto it = numbers_.find(q); it != numbers_.end()) out.push_back(it->second);
  return out;
}

std::vector<double> Corpus::scores(const TokenList& query) const {
  std::vector<double> out(documents_.size(), 0.0);
  if (query.empty()) return out;
  // A query token found in no document adds nothing anywhere.
  const auto q = numbers_of(query);
  for (std::size_t d = 0; d < documents_.size(); ++d) {
    const auto& doc = documents_[d];
    // An empty document keeps score 0, matching the early return in bm25.
    if (doc.empty()) continue;
    const double k = length_factor(doc.size(), average_);
    double score = 0.0;
    // Duplicate query numbers are kept, so a repeated query word counts again, exactly as in bm25.
    for (auto n : q) {
      std::size_t tf = 0;
      for (auto t : doc)
        if (t == n) ++tf;
      if (tf > 0) score += term_score(idf_[n], tf, k);
    }
    out[d] = score;
  }
  return out;
}

std::vector<std::size_t> Corpus::shared(const TokenList& query) const {
  auto q = numbers_of(query);
  // Sorting and removing duplicates makes a repeated query word count only once per document.
  std::sort(q.begin(), q.end());
  q.erase(std::unique(q.begin(), q.end()), q.end());
  std::vector<std::size_t> out(documents_.size(), 0);
  for (std::size_t d = 0; d < documents_.size(); ++d)
    for (auto n : q)
      if (std::find(documents_[d].begin(), documents_[d].end(), n) != documents_[d].end())
        ++out[d];
  return out;
}

}  // namespace velmor::mind
