/*
 * Small text helpers for the page readers: splitting text into lines, cutting text to a character
 * limit, finding a snapshot's page URL and summarising tool arguments for step logs. page_url
 * builds on split and brief_args on truncate.
 */
#include "tools/page_reading.h"

#include <algorithm>
#include <array>

#include "core/utf8.h"
#include "tools/page_reading_lines.h"

namespace velmor::tools {

namespace page_lines {

// Lines end at '\n' and lose a trailing '\r'. A final newline adds no empty last line, and empty
// text gives no lines. The views point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto end = text.find('\n', begin);
    auto stop = end == std::string_view::npos ? text.size() : end;
    auto line = text.substr(begin, stop - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  return lines;
}

std::string_view indent_stripped(std::string_view line) {
  auto first = line.find_first_not_of(" \t");
  return first == std::string_view::npos ? std::string_view{} : line.substr(first);
}

}  // namespace page_lines

std::string truncate(std::string_view text, std::size_t limit) {
  auto head = core::prefix_chars(text, limit);
  // When the head already covers the whole text, it comes back unchanged and without "…".
  if (head.size() == text.size()) return std::string(text);
  std::string out(head);
  out += "…";
  return out;
}

std::optional<std::string> page_url(std::string_view snapshot) {
  constexpr std::string_view kPrefix = "- Page URL:";
  for (auto line : page_lines::split(snapshot)) {
    auto trimmed = core::trim(line);
    if (trimmed.size() < 11 || !trimmed.starts_with(kPrefix)) continue;
    auto url = core::trim(trimmed.substr(kPrefix.size()));
    if (!url.empty()) return std::string(url);
  }
  return std::nullopt;
}

std::string brief_args(const nlohmann::json& args) {
  constexpr std::size_t kLimit = 160;
  auto compact = [&] {
    // The replace handler keeps invalid UTF-8 in strings from throwing during the dump.
    return truncate(args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), kLimit);
  };
  if (args.is_null()) return {};
  if (!args.is_object()) return compact();
  if (args.empty()) return {};
  constexpr std::array<const char*, 7> kTelling = {"url",  "text",  "key",     "element",
                                                   "time", "query", "question"};
  // The first string-valued key in this order wins, so {"text":"hi","url":"x"} gives "x".
  for (const char* name : kTelling) {
    auto it = args.find(name);
    if (it != args.end() && it->is_string()) return truncate(it->get_ref<const std::string&>(), kLimit);
  }
  return compact();
}

}  // namespace velmor::tools
