// Line handling shared by the page-reading files; not part of the tools
// module's face.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmor::tools::page_lines {

// The lines of `text` split at "\n", each without a "\r" before it; a final
// line feed does not start an empty last line.
std::vector<std::string_view> split(std::string_view text);

// `line` without its leading spaces and tabs.
std::string_view indent_stripped(std::string_view line);

// `line` lower-cased into `out` (ASCII quickly, anything else with the full
// mapping); `out` is reused so that line loops do not allocate.
void lower_into(std::string_view line, std::string& out);

// The query's code-like pieces, lower-cased: each white-space separated
// piece of two characters or more that holds a character other than a
// letter, digit or apostrophe once the sentence's own punctuation is taken
// off its ends ("%j", "\gset", "--rate", "os.replace", "nargs='?'"), and
// each side of its "=" that is such a piece ("'?'"). The word tokenizer
// splits these apart or drops them, yet they mark most surely what a page
// says about the thing asked for.
std::vector<std::string> symbol_terms(std::string_view query);

// How many times a symbol term counts in a query ranked with BM25: one
// exact piece of code says more than any of the question's words.
inline constexpr int kSymbolWeight = 3;

// `text` lower-cased with its white space taken out, so that a symbol term
// is found where the page splits it over lines or inline elements
// ("typing." and "TypedDict").
void squeezed_lower_into(std::string_view text, std::string& out);

// How often `needle` (not empty) occurs in `haystack`, without overlaps.
std::size_t occurrences(std::string_view haystack, std::string_view needle);

}  // namespace velmor::tools::page_lines
