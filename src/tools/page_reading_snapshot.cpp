// Cutting a long accessibility snapshot down to what bears on the job, and
// searching one for the model's words.
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "core/utf8.h"
#include "mind/text_rank.h"
#include "tools/page_ranking.h"
#include "tools/page_reading.h"
#include "tools/page_reading_lines.h"

namespace velmor::tools {
namespace {

constexpr std::size_t kFocusMinLines = 200;
constexpr std::size_t kHeadExtra = 30;
constexpr std::size_t kMostKept = 160;
constexpr std::size_t kFindMostMatches = 60;
// The lines kept around a line about the job when a snapshot is cut.
constexpr std::size_t kContextBefore = 2;
constexpr std::size_t kContextAfter = 3;

bool starts_with_any(std::string_view s, std::span<const std::string_view> prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view p) { return s.starts_with(p); });
}

// Controls the model may need to act on; the second pass never drops them.
constexpr std::array<std::string_view, 14> kControls = {
    "- heading", "- button", "- combobox", "- textbox", "- tab ",    "- tab\"",     "- checkbox",
    "- radio",   "- switch", "- menuitem", "- option",  "- slider",  "- searchbox", "- spinbutton"};

// What shows the page's structure: the controls plus the server's own
// section and page lines.
constexpr std::array<std::string_view, 2> kStructure = {"- Page ", "###"};

// Most lines are links and text; the role's first letter rules them out
// before any prefix is compared.
bool may_be_control(std::string_view stripped) {
  return stripped.size() > 2 && stripped.starts_with("- ") &&
         std::string_view("hbctrsmo").find(stripped[2]) != std::string_view::npos;
}

bool is_control(std::string_view line) {
  auto stripped = page_lines::indent_stripped(line);
  return may_be_control(stripped) && starts_with_any(stripped, kControls);
}

bool is_structure(std::string_view line) {
  auto stripped = page_lines::indent_stripped(line);
  return (may_be_control(stripped) && starts_with_any(stripped, kControls)) ||
         starts_with_any(stripped, kStructure);
}

// `scratch` holds the lower-cased line between calls.
bool mentions_any(std::string_view line, const std::vector<std::string>& words,
                  std::string& scratch) {
  core::to_lower_into(line, scratch);
  return std::ranges::any_of(words, [&](const std::string& w) {
    return scratch.find(w) != std::string::npos;
  });
}

// The query's words of two characters or more, lower-cased.
std::vector<std::string> find_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::string piece;
  std::size_t piece_chars = 0;
  auto finish = [&] {
    if (piece_chars >= 2) terms.push_back(core::to_lower(piece));
    piece.clear();
    piece_chars = 0;
  };
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(query.data());
  for (std::size_t i = 0; i < query.size();) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(query.size() - i), &cp);
    auto len = n <= 0 ? std::size_t{1} : static_cast<std::size_t>(n);
    if (n > 0 && core::is_word_char(cp)) {
      piece.append(query.substr(i, len));
      ++piece_chars;
    } else {
      finish();
    }
    i += len;
  }
  finish();
  return terms;
}

// The page's head: every line before the first tree line with a bracket,
// and the 30 lines from it on (the first 30 lines when there is none).
std::size_t head_zone_end(const std::vector<std::string_view>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto stripped = page_lines::indent_stripped(lines[i]);
    if (stripped.starts_with("- ") && stripped.find('[') != std::string_view::npos)
      return std::min(i + kHeadExtra, lines.size());
  }
  return std::min(kHeadExtra, lines.size());
}

// The focus's keywords; an empty stem ("ing" alone) would match every line.
std::vector<std::string> focus_keywords(std::string_view focus) {
  auto keywords = mind::tokens(focus);
  std::erase_if(keywords, [](const std::string& k) { return k.empty(); });
  std::ranges::sort(keywords);
  auto [first, last] = std::ranges::unique(keywords);
  keywords.erase(first, last);
  return keywords;
}

// The server's element attributes ("[ref=f3e14]", "[cursor=pointer]") are
// no words of the page: a task's "14" must not match every tenth ref.
void drop_attributes(std::string& lowered) {
  for (std::string_view attribute : {std::string_view("[ref="), std::string_view("[cursor=")}) {
    for (auto at = lowered.find(attribute); at != std::string::npos;
         at = lowered.find(attribute, at)) {
      auto end = lowered.find(']', at);
      if (end == std::string::npos) break;
      lowered.erase(at, end + 1 - at);
    }
  }
}

std::size_t indent_of(std::string_view line) {
  return line.size() - page_lines::indent_stripped(line).size();
}

bool is_server_line(std::string_view line) {
  auto stripped = page_lines::indent_stripped(line);
  return stripped.starts_with("- Page URL:") || stripped.starts_with("- Page Title:") ||
         stripped.starts_with("###");
}

// What a lower-cased snapshot line, its attributes dropped, says on the
// page: its name or text without the role, the quotes and a closing colon.
std::string_view line_content(std::string_view lowered) {
  auto s = page_lines::indent_stripped(lowered);
  if (s.starts_with("- ")) {
    s.remove_prefix(2);
    auto role_end = s.find_first_of(" :");
    s = role_end == std::string_view::npos ? std::string_view{} : s.substr(role_end);
  }
  s = core::trim(s);
  if (s.starts_with(':')) s.remove_prefix(1);
  if (s.ends_with(':')) s.remove_suffix(1);
  s = core::trim(s);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

// Whether the element on line `i` is a link or sits in one: its parent,
// the nearest line above it indented less, is one.
bool inside_link(const std::vector<std::string_view>& lines, std::size_t i) {
  if (page_lines::indent_stripped(lines[i]).starts_with("- link")) return true;
  const std::size_t indent = indent_of(lines[i]);
  for (std::size_t j = i; j-- > 0;)
    if (indent_of(lines[j]) < indent)
      return page_lines::indent_stripped(lines[j]).starts_with("- link");
  return false;
}

// A run of consecutive lines ranked as one: a definition's term and its
// text, a table row and its cells, a product's name and its price are
// spread over lines that each say little.
struct Region {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The regions that bear most on the job, best first, none overlapping
// another: windows of three consecutive runs of about kStrideChars
// characters each, so that whatever a line sits next to, some window holds
// it with what comes before and after. Each window is ranked by what its
// lines say on the page, not by their roles, refs or link addresses. Of
// windows that score alike the later one wins: it starts at the match and
// holds what follows it, where a definition or a price is.
std::vector<Region> best_regions(const std::vector<std::string_view>& lines,
                                 std::string_view focus) {
  constexpr std::size_t kStrideChars = 400;
  constexpr std::size_t kStridesPerWindow = 3;
  constexpr std::size_t kMostRegions = 3;
  const page_ranking::Query ranked_by(focus);
  if (ranked_by.empty() || lines.empty()) return {};
  const bool has_symbols = !ranked_by.symbols().empty();

  struct Stride {
    std::size_t begin = 0;
    std::size_t end = 0;
    mind::TokenList words;
    std::string content;  // what its lines say, for the code-like pieces
  };
  std::vector<Stride> strides;
  std::string lowered;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t line_chars = lines[i].size() + 1;
    if (strides.empty() || (chars > 0 && chars + line_chars > kStrideChars)) {
      if (!strides.empty()) strides.back().end = i;
      strides.push_back({i, i, {}, {}});
      chars = 0;
    }
    chars += line_chars;
    // A link's address is no text of the page: every link to "#typing.TypedDict"
    // would pass for the definition.
    if (is_server_line(lines[i]) || page_lines::indent_stripped(lines[i]).starts_with("- /url:"))
      continue;
    core::to_lower_into(lines[i], lowered);
    drop_attributes(lowered);
    auto said = line_content(lowered);
    mind::append_tokens(said, strides.back().words);
    if (!has_symbols) continue;
    strides.back().content += said;
    // A line that says nothing but the piece asked for is where the page
    // names it. A link saying it only points there.
    for (const auto& symbol : ranked_by.symbols())
      if (said == symbol && !inside_link(lines, i))
        page_ranking::add_naming(symbol, strides.back().words);
  }
  strides.back().end = lines.size();

  const std::size_t windows =
      strides.size() >= kStridesPerWindow ? strides.size() - kStridesPerWindow + 1 : 1;
  std::vector<mind::TokenList> stretches(windows);
  std::string content;
  for (std::size_t w = 0; w < windows; ++w) {
    content.clear();
    for (std::size_t s = w; s < std::min(strides.size(), w + kStridesPerWindow); ++s) {
      stretches[w].insert(stretches[w].end(), strides[s].words.begin(), strides[s].words.end());
      content += strides[s].content;
    }
    page_ranking::add_symbols_in(content, ranked_by, stretches[w]);
  }

  std::vector<Region> out;
  std::vector<std::size_t> taken;
  for (auto w : page_ranking::best_first(ranked_by, stretches, page_ranking::Ties::Later)) {
    if (out.size() >= kMostRegions) break;
    if (std::ranges::any_of(taken, [&](std::size_t t) {
          return w < t + kStridesPerWindow && t < w + kStridesPerWindow;
        }))
      continue;
    taken.push_back(w);
    // The run after the window comes along: what a match introduces follows it.
    const std::size_t last = std::min(strides.size(), w + kStridesPerWindow + 1) - 1;
    out.push_back({strides[w].begin, strides[last].end});
  }
  return out;
}

// Chooses whole lines of a snapshot that is too long for one message, most
// useful first, until `limit` characters (gap markers and the closing line
// included) are spent: the server's page and section lines, the head of
// the page, the runs of lines that bear most on the job, the lines that
// mention the job (rarest words first), the controls, then everything else
// from the top.
std::string fit_lines(const std::vector<std::string_view>& lines, std::string_view focus,
                      const std::vector<Region>& regions, std::size_t limit) {
  constexpr std::string_view kGap = "  …\n";
  const std::size_t total = lines.size();
  const std::size_t head_end = head_zone_end(lines);
  auto keywords = focus_keywords(focus);
  for (auto& sym : page_ranking::symbol_terms(focus))
    if (std::ranges::find(keywords, sym) == keywords.end()) keywords.push_back(std::move(sym));

  // Which keywords each line mentions, and how rare each keyword is.
  std::vector<std::vector<std::uint16_t>> mentions(total);
  std::vector<std::size_t> document_frequency(keywords.size(), 0);
  std::string scratch;
  if (!keywords.empty())
    for (std::size_t i = 0; i < total; ++i) {
      core::to_lower_into(lines[i], scratch);
      drop_attributes(scratch);
      for (std::size_t k = 0; k < keywords.size() && k < 0xFFFF; ++k)
        if (scratch.find(keywords[k]) != std::string::npos) {
          mentions[i].push_back(static_cast<std::uint16_t>(k));
          ++document_frequency[k];
        }
    }
  std::vector<double> weight(keywords.size());
  for (std::size_t k = 0; k < keywords.size(); ++k) {
    weight[k] = mind::idf(total, document_frequency[k]);
  }

  std::vector<std::size_t> order;
  order.reserve(total);
  std::vector<bool> placed(total, false);
  auto take_if = [&](auto&& wanted) {
    for (std::size_t i = 0; i < total; ++i)
      if (!placed[i] && wanted(i)) {
        placed[i] = true;
        order.push_back(i);
      }
  };
  take_if([&](std::size_t i) { return is_server_line(lines[i]); });
  take_if([&](std::size_t i) { return i < head_end; });
  for (const auto& region : regions)
    take_if([&](std::size_t i) { return i >= region.begin && i < region.end; });
  std::vector<std::pair<double, std::size_t>> about_job;
  for (std::size_t i = 0; i < total; ++i) {
    if (placed[i] || mentions[i].empty()) continue;
    double score = 0;
    for (auto k : mentions[i]) score += weight[k];
    about_job.emplace_back(score, i);
  }
  std::ranges::stable_sort(about_job, [](const auto& a, const auto& b) { return a.first > b.first; });
  // A line that bears most on the job (at least half the best score) brings
  // the lines around it inside the same element (its parent, siblings and
  // children): a price sits beside the product's name, a table cell beside
  // the row's other cells, a definition below its term.
  const double context_score = about_job.empty() ? 0 : about_job.front().first / 2;
  for (const auto& [score, i] : about_job) {
    if (placed[i]) continue;
    placed[i] = true;
    order.push_back(i);
    if (score < context_score) continue;
    const std::size_t indent = indent_of(lines[i]);
    const std::size_t from = i >= kContextBefore ? i - kContextBefore : 0;
    const std::size_t to = std::min(total, i + kContextAfter + 1);
    for (std::size_t j = from; j < to; ++j)
      if (!placed[j] && indent_of(lines[j]) + 2 >= indent) {
        placed[j] = true;
        order.push_back(j);
      }
  }
  take_if([&](std::size_t i) { return is_control(lines[i]); });
  take_if([](std::size_t) { return true; });

  auto closing = [&](std::size_t kept, std::size_t left_out, std::size_t dropped_controls) {
    std::string what = dropped_controls > 0
                           ? fmt::format("{} lines were left out, {} of them buttons, fields or "
                                         "tabs",
                                         left_out, dropped_controls)
                           : fmt::format("{} links and text lines were left out", left_out);
    return fmt::format(
        "\n({} of {} lines shown; the page is longer than one message. {}; browser_find "
        "{{\"query\"}} finds any of them, browser_read_page {{\"query\"}} reads the page's text "
        "about it.)\n",
        kept, total, what);
  };
  // The counts are known only once the lines are chosen, so the room kept
  // for the closing line is its longer form with every count as wide as the
  // total: "300 of 600 … 300 … 120 of them" does not fit room sized for
  // "600 of 600 … 0 … 600 of them", and the job loop would clip the very
  // line that says how to reach the rest.
  const std::size_t closing_chars = core::char_count(closing(total, total, total));
  std::size_t budget = limit > closing_chars ? limit - closing_chars : 0;
  const std::size_t gap_chars = core::char_count(kGap);

  std::vector<bool> kept(total, false);
  std::size_t used = 0;
  std::size_t kept_count = 0;
  for (auto i : order) {
    // A kept line after dropped ones carries a gap marker; keeping this
    // line may also remove the marker of the kept line right after it.
    std::size_t cost = core::char_count(lines[i]) + 1;
    if (i > 0 && !kept[i - 1]) cost += gap_chars;
    std::size_t saved = i + 1 < total && kept[i + 1] ? gap_chars : 0;
    if (used + cost > budget + saved) continue;
    used = used + cost - saved;
    kept[i] = true;
    ++kept_count;
  }

  std::size_t dropped_controls = 0;
  std::string out;
  out.reserve(used + closing_chars + 16);
  for (std::size_t i = 0; i < total; ++i) {
    if (!kept[i]) {
      if (is_control(lines[i])) ++dropped_controls;
      continue;
    }
    if (i > 0 && !kept[i - 1]) out += kGap;
    out += lines[i];
    out += '\n';
  }
  out += closing(kept_count, total - kept_count, dropped_controls);
  return out;
}

// focus_snapshot, keeping besides the lines of `regions` whole: a
// definition or a price next to the words of the job but sharing none.
std::string focus_keeping(std::string_view snapshot, std::string_view focus,
                          const std::vector<Region>& regions) {
  auto lines = page_lines::split(snapshot);
  const std::size_t total = lines.size();
  if (total <= kFocusMinLines || core::trim(focus).empty()) return std::string(snapshot);
  auto keywords = focus_keywords(focus);
  if (keywords.empty()) return std::string(snapshot);

  const std::size_t head_end = head_zone_end(lines);

  std::vector<bool> kept(total, false);
  std::size_t kept_count = 0;
  std::string scratch;
  for (std::size_t i = 0; i < total; ++i) {
    kept[i] = i < head_end || is_structure(lines[i]) || mentions_any(lines[i], keywords, scratch);
    if (kept[i]) ++kept_count;
  }
  for (std::size_t i = total; i-- > head_end && kept_count > kMostKept;) {
    if (kept[i] && !is_control(lines[i])) {
      kept[i] = false;
      --kept_count;
    }
  }
  for (const auto& region : regions)
    for (std::size_t i = region.begin; i < std::min(region.end, total); ++i)
      if (!kept[i]) {
        kept[i] = true;
        ++kept_count;
      }
  if (kept_count + 10 >= total) return std::string(snapshot);

  constexpr std::string_view kGap = "  … (lines not about the job left out)\n";
  std::size_t size = 256;
  for (std::size_t i = 0; i < total; ++i)
    if (kept[i]) size += lines[i].size() + 1 + (i > 0 && !kept[i - 1] ? kGap.size() : 0);
  std::string out;
  out.reserve(size);
  bool skipped = false;
  for (std::size_t i = 0; i < total; ++i) {
    if (!kept[i]) {
      skipped = true;
      continue;
    }
    if (skipped) out += kGap;
    skipped = false;
    out += lines[i];
    out += '\n';
  }
  out += fmt::format(
      "\n({} of {} lines shown; every button, field and tab is here. {} links and text lines "
      "not about the job were left out; browser_find {{\"query\"}} finds any of them.)\n",
      kept_count, total, total - kept_count);
  return out;
}

}  // namespace

std::string snapshot_observation(std::string_view snapshot, std::string_view focus,
                                 std::size_t limit) {
  auto lines = page_lines::split(snapshot);
  const auto regions = best_regions(lines, focus);
  std::string focused = focus_keeping(snapshot, focus, regions);
  if (core::char_count(focused) <= limit) return focused;
  return fit_lines(lines, focus, regions, limit);
}

std::string focus_snapshot(std::string_view snapshot, std::string_view focus) {
  return focus_keeping(snapshot, focus, {});
}

std::string find_in_snapshot(std::string_view snapshot, std::string_view query) {
  auto terms = find_terms(query);
  if (terms.empty())
    return "browser_find needs a `query`: a word or two from the element you are looking for.";
  std::string headers;
  std::vector<std::string_view> matches;
  std::string scratch;
  for (auto line : page_lines::split(snapshot)) {
    auto stripped = page_lines::indent_stripped(line);
    if (stripped.starts_with("- Page URL:") || stripped.starts_with("- Page Title:")) {
      headers += line;
      headers += '\n';
    } else if (mentions_any(line, terms, scratch)) {
      matches.push_back(line);
      if (matches.size() >= kFindMostMatches) break;
    }
  }
  if (matches.empty())
    return fmt::format(
        "{}### Find: nothing on this page mentions \"{}\". Try other words, scroll, or call "
        "browser_snapshot.",
        headers, query);
  std::string out = fmt::format("{}### Find: {} matching line(s) for \"{}\"\n", headers,
                                matches.size(), query);
  for (auto line : matches) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace velmor::tools
