// Ranking stretches of a page (runs of snapshot lines, parts of the page's
// text) against what the job or the model's question asks: BM25 over their
// words, with the question's code-like pieces ("%j", "typing.TypedDict")
// counted as tokens of their own. Shared by the snapshot and page-text
// readers; not part of the tools module's face. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mind/text_rank.h"

namespace velmor::tools::page_ranking {

// The query's code-like pieces, lower-cased: each white-space separated
// piece of two characters or more that holds a character other than a
// letter, digit or apostrophe once the sentence's own punctuation is taken
// off its ends ("%j", "\gset", "--rate", "os.replace", "nargs='?'"), and
// each side of its "=" that is such a piece ("'?'"). The word tokenizer
// splits these apart or drops them, yet they mark most surely what a page
// says about the thing asked for.
std::vector<std::string> symbol_terms(std::string_view query);

// What stretches are ranked by: the word stems of the job or question and
// its code-like pieces. An empty stem ("ing" alone) would match every word
// that ends so, and is left out.
class Query {
 public:
  explicit Query(std::string_view text);

  bool empty() const { return tokens_.empty(); }
  const std::vector<std::string>& symbols() const { return symbols_; }
  // The BM25 query: the stems, then each code-like piece weighted above
  // any word.
  const mind::TokenList& tokens() const { return tokens_; }

 private:
  std::vector<std::string> symbols_;
  mind::TokenList tokens_;
};

// A stretch's tokens are its words (mind::append_tokens) and these.
//
// Appends one token for each time `text` holds one of the query's
// code-like pieces, found with the white space and line breaks taken out,
// so that "typing." and "TypedDict" on two lines still make
// "typing.TypedDict".
void add_symbols_in(std::string_view text, const Query& query, mind::TokenList& stretch);

// Appends the tokens of a line that says nothing but `symbol`: where the
// page names the piece (a definition's term, a table's key cell) rather
// than only mentions it.
void add_naming(std::string_view symbol, mind::TokenList& stretch);

// Which of two stretches that score alike comes first.
enum class Ties {
  Earlier,  // the page's order
  Later,    // a window that starts at the match holds what follows it
};

// The stretches that share anything with the query, best first by BM25
// over all of them.
std::vector<std::size_t> best_first(const Query& query,
                                    const std::vector<mind::TokenList>& stretches, Ties ties);

}  // namespace velmor::tools::page_ranking
