#include "tools/page_ranking.h"

#include <algorithm>

#include "core/utf8.h"

namespace velmor::tools::page_ranking {
namespace {

bool is_ascii_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         static_cast<unsigned char>(c) >= 0x80;
}

// A piece is code-like when something other than letters, digits and an
// apostrophe ("don't") is in it.
bool is_symbolic(std::string_view piece) {
  if (core::char_count(piece) < 2) return false;
  return std::ranges::any_of(piece, [](char c) { return !is_ascii_word_char(c) && c != '\''; });
}

// How many times a code-like piece counts: one exact piece of code says
// more than any of the question's words.
constexpr int kSymbolWeight = 3;

// A code-like piece joins a stretch's words as a token of its own kind,
// which BM25 counts and weighs like any word: how rare it is on the page
// sets its weight. The first byte says the kind, a piece found anywhere in
// the stretch or a line that names it alone, so that the two are weighed
// apart. It is a control character, which no word token holds (words are
// letters and digits), so no word and no piece of the other kind can ever
// count as one of these.
enum class Mark : char { Occurs = '\x01', Named = '\x02' };

std::string symbol_token(Mark mark, std::string_view symbol) {
  std::string token(1, static_cast<char>(mark));
  token += symbol;
  return token;
}

// `text` lower-cased with its white space taken out.
void squeezed_lower_into(std::string_view text, std::string& out) {
  core::to_lower_into(text, out);
  std::erase_if(out, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// How often `needle` (not empty) occurs in `haystack`, without overlaps.
std::size_t occurrences(std::string_view haystack, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size()))
    ++count;
  return count;
}

}  // namespace

std::vector<std::string> symbol_terms(std::string_view query) {
  constexpr std::string_view kSentenceEnd = ".,;:!?)]\"";
  constexpr std::string_view kSentenceStart = "([\"";
  std::vector<std::string> terms;
  auto add = [&](std::string_view piece) {
    if (!is_symbolic(piece)) return;
    std::string lowered;
    core::to_lower_into(piece, lowered);
    if (std::ranges::find(terms, lowered) == terms.end()) terms.push_back(std::move(lowered));
  };
  std::size_t at = 0;
  while (at < query.size()) {
    auto begin = query.find_first_not_of(" \t\r\n", at);
    if (begin == std::string_view::npos) break;
    auto end = query.find_first_of(" \t\r\n", begin);
    if (end == std::string_view::npos) end = query.size();
    at = end;
    auto piece = query.substr(begin, end - begin);
    // "print?" and "short)," end a sentence; "'?'", "%j" and "round()" keep
    // every character: a bracket or quote goes only when it pairs with none.
    auto unpaired = [&](char c) {
      switch (c) {
        case ')': return piece.find('(') == std::string_view::npos;
        case ']': return piece.find('[') == std::string_view::npos;
        case '(': return piece.find(')') == std::string_view::npos;
        case '[': return piece.find(']') == std::string_view::npos;
        case '"': return std::ranges::count(piece, '"') % 2 == 1;
        default: return true;
      }
    };
    auto encloses = [&] {
      return piece.size() > 2 && ((piece.front() == '(' && piece.back() == ')') ||
                                  (piece.front() == '[' && piece.back() == ']') ||
                                  (piece.front() == '"' && piece.back() == '"'));
    };
    for (bool cut = true; cut;) {
      cut = piece.size() > 1;
      if (!cut) break;
      if (encloses()) {
        piece = piece.substr(1, piece.size() - 2);
      } else if (kSentenceEnd.find(piece.back()) != std::string_view::npos &&
                 unpaired(piece.back())) {
        piece.remove_suffix(1);
      } else if (kSentenceStart.find(piece.front()) != std::string_view::npos &&
                 unpaired(piece.front())) {
        piece.remove_prefix(1);
      } else {
        cut = false;
      }
    }
    add(piece);
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      add(piece.substr(0, eq));
      add(piece.substr(eq + 1));
    }
  }
  return terms;
}

Query::Query(std::string_view text) : symbols_(symbol_terms(text)), tokens_(mind::tokens(text)) {
  std::erase_if(tokens_, [](const std::string& t) { return t.empty(); });
  for (const auto& symbol : symbols_) {
    tokens_.insert(tokens_.end(), kSymbolWeight, symbol_token(Mark::Occurs, symbol));
    tokens_.push_back(symbol_token(Mark::Named, symbol));
  }
}

void add_symbols_in(std::string_view text, const Query& query, mind::TokenList& stretch) {
  if (query.symbols().empty()) return;
  std::string squeezed;
  squeezed_lower_into(text, squeezed);
  for (const auto& symbol : query.symbols())
    for (auto n = occurrences(squeezed, symbol); n > 0; --n)
      stretch.push_back(symbol_token(Mark::Occurs, symbol));
}

void add_naming(std::string_view symbol, mind::TokenList& stretch) {
  stretch.insert(stretch.end(), kSymbolWeight, symbol_token(Mark::Named, symbol));
}

std::vector<std::size_t> best_first(const Query& query,
                                    const std::vector<mind::TokenList>& stretches, Ties ties) {
  if (query.empty() || stretches.empty()) return {};
  const auto scores = mind::Corpus(stretches).scores(query.tokens());
  std::vector<std::size_t> ranked;
  for (std::size_t i = 0; i < scores.size(); ++i)
    if (scores[i] > 0) ranked.push_back(i);
  std::ranges::sort(ranked, [&](std::size_t a, std::size_t b) {
    if (scores[a] != scores[b]) return scores[a] > scores[b];
    return ties == Ties::Earlier ? a < b : a > b;
  });
  return ranked;
}

}  // namespace velmor::tools::page_ranking
