// The vocabulary of acts that cannot be undone, and the other readings the
// approval gate makes of an action's words.
#include "operator/irreversible.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "core/utf8.h"

namespace velmor::op {

namespace {

using nlohmann::json;
using Words = std::vector<std::string>;

// Entries are words matched in a row; "*" stands for any one word. An
// entry starting with "=" must be the whole text: "OK" alone confirms
// something, "OK" inside a longer name need not.
constexpr std::string_view kPhrases[] = {
    "place order",   "buy now",          "pay now",         "purchase",          "checkout",
    "complete booking", "book now",      "confirm booking", "confirm purchase",  "send",
    "post comment",  "publish",          "delete",          "remove account",    "unsubscribe",
    "cancel membership", "cancel subscription", "submit application", "submit order",
    "transfer",      "confirm payment"};
constexpr std::string_view kMoreActs[] = {
    // buying, paying, ordering
    "buy", "pay", "order now", "confirm order", "complete order", "check out", "place bid",
    "sell",
    // sending, posting, replying, sharing
    "post", "reply", "share", "tweet",
    // deleting, removing, erasing
    "remove", "erase", "wipe", "destroy", "empty trash", "empty bin", "factory reset",
    "reset account",
    // cancelling (a bare "Cancel" only closes a dialog), closing an account
    "cancel *", "close account", "close * account", "deactivate", "terminate",
    "disable account",
    // moving money
    "wire", "donate", "withdraw", "send money",
    // confirming, approving, submitting
    "confirm", "approve", "authorize", "authorise", "submit", "i am sure", "i'm sure", "=ok",
    "=okay", "=yes", "=order",
    // security settings
    "change password", "reset password", "update password", "two factor", "two step", "2 step",
    "2fa", "recovery email", "recovery phone", "security key", "passkey", "revoke"};
// Words inside these never count: they filter, page or tidy a cart.
constexpr std::string_view kHarmless[] = {
    "remove filter", "remove filters",  "remove from cart", "remove from basket",
    "remove from bag", "cancel search", "cancel filter",    "next post",
    "previous post", "older post"};
// In an address these words name a page, not an act ("/post/42").
constexpr std::string_view kPageWords[] = {"post", "share", "reply", "checkout"};
constexpr std::string_view kEnterPhrases[] = {"place order", "pay now",
                                                        "complete booking", "confirm payment"};

// Lower-cased words: runs of letters and digits, with an apostrophe kept
// inside a word ("i'm").
Words words_of(std::string_view text) {
  std::string lower = core::to_lower(text);
  Words words;
  std::string word;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(lower.data());
  for (std::size_t i = 0; i < lower.size();) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(lower.size() - i), &cp);
    auto len = n <= 0 ? std::size_t{1} : static_cast<std::size_t>(n);
    bool apostrophe = cp == '\'' || cp == 0x2019;
    if (n > 0 && core::is_word_char(cp)) {
      word.append(lower, i, len);
    } else if (apostrophe && !word.empty()) {
      word += '\'';
    } else if (!word.empty()) {
      while (!word.empty() && word.back() == '\'') word.pop_back();
      words.push_back(std::move(word));
      word.clear();
    }
    i += len;
  }
  while (!word.empty() && word.back() == '\'') word.pop_back();
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

Words split_entry(std::string_view entry) {
  Words out;
  std::size_t start = 0;
  while (start < entry.size()) {
    auto end = entry.find(' ', start);
    if (end == std::string_view::npos) end = entry.size();
    out.emplace_back(entry.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool matches_at(const Words& text, std::size_t at, const Words& entry) {
  if (at + entry.size() > text.size()) return false;
  for (std::size_t j = 0; j < entry.size(); ++j)
    if (entry[j] != "*" && entry[j] != text[at + j]) return false;
  return true;
}

struct Vocabulary {
  std::vector<Words> anywhere, whole, harmless;
  Vocabulary() {
    auto add = [&](std::string_view entry) {
      if (entry.starts_with("="))
        whole.push_back(words_of(entry.substr(1)));
      else
        anywhere.push_back(split_entry(entry));
    };
    for (auto e : kPhrases) add(e);
    for (auto e : kMoreActs) add(e);
    for (auto e : kHarmless) harmless.push_back(split_entry(e));
  }
};

const Vocabulary& vocabulary() {
  static const Vocabulary v;
  return v;
}

bool names_act(const Words& text, bool whole_names, bool in_address) {
  const auto& v = vocabulary();
  if (whole_names)
    for (const auto& entry : v.whole)
      if (text == entry) return true;
  // Spans of harmless phrases, inside which no act is counted.
  std::vector<std::pair<std::size_t, std::size_t>> safe;
  for (const auto& entry : v.harmless)
    for (std::size_t i = 0; i < text.size(); ++i)
      if (matches_at(text, i, entry)) safe.emplace_back(i, i + entry.size());
  for (const auto& entry : v.anywhere) {
    if (in_address && entry.size() == 1 &&
        std::find(std::begin(kPageWords), std::end(kPageWords), entry.front()) != std::end(kPageWords))
      continue;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (!matches_at(text, i, entry)) continue;
      std::size_t end = i + entry.size();
      bool harmless = std::any_of(safe.begin(), safe.end(),
                                  [&](const auto& s) { return s.first <= i && end <= s.second; });
      if (!harmless) return true;
    }
  }
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-escapes and "+" decoded, repeatedly, so that an address encoded
// twice reads the same as plain text.
std::string decoded(std::string_view text) {
  std::string current(text);
  for (int round = 0; round < 3; ++round) {
    std::string out;
    out.reserve(current.size());
    for (std::size_t i = 0; i < current.size(); ++i) {
      char c = current[i];
      if (c == '+') {
        out += ' ';
      } else if (c == '%' && i + 2 < current.size() && hex_value(current[i + 1]) >= 0 &&
                 hex_value(current[i + 2]) >= 0) {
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

struct Address {
  std::string host;
  std::string rest;  // path, query and fragment
};

Address split_address(std::string_view url) {
  auto scheme = url.find("://");
  std::size_t host_start = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto rest = url.find_first_of("/?#", host_start);
  if (rest == std::string_view::npos) return {std::string(url.substr(host_start)), ""};
  return {std::string(url.substr(host_start, rest - host_start)), std::string(url.substr(rest))};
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

bool has_digit_or_at(std::string_view token) {
  return std::any_of(token.begin(), token.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '@'; });
}

// The pieces of a fact a page could ask for: the whole fact, and every run
// of names, numbers and e-mails in it ("Ada Lovelace", "12 Elm Street").
// A capital on a fact's first word alone marks no name.
std::vector<std::string> fact_pieces(std::string_view fact) {
  Words all = words_of(fact);
  std::vector<std::string> pieces{joined(all, 0, all.size())};
  std::vector<std::string> tokens;
  for (std::size_t start = 0; start < fact.size();) {
    auto end = fact.find_first_of(" \t\n", start);
    if (end == std::string_view::npos) end = fact.size();
    if (end > start) tokens.emplace_back(fact.substr(start, end - start));
    start = end + 1;
  }
  auto distinctive = [&](std::size_t i) {
    const std::string& t = tokens[i];
    if (has_digit_or_at(t)) return true;
    bool capital = !t.empty() && t.front() >= 'A' && t.front() <= 'Z';
    if (!capital) return false;
    if (i > 0) return true;
    return tokens.size() > 1 && !tokens[1].empty() && tokens[1].front() >= 'A' && tokens[1].front() <= 'Z';
  };
  auto ends_run = [](const std::string& t) {
    return !t.empty() && std::string_view(",;:()").find(t.back()) != std::string_view::npos;
  };
  for (std::size_t i = 0; i < tokens.size();) {
    if (!distinctive(i)) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    if (!ends_run(tokens[i]))
      while (end < tokens.size() && distinctive(end)) {
        ++end;
        if (ends_run(tokens[end - 1])) break;
      }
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

bool names_irreversible_act(std::string_view text) { return names_act(words_of(text), true, false); }

bool address_names_irreversible_act(std::string_view url) {
  std::string path = split_address(url).rest;
  path = path.substr(0, path.find_first_of("?#"));
  path = decoded(path);
  std::size_t start = 0;
  while (start < path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    Words words = words_of(std::string_view(path).substr(start, end - start));
    // A short part names an action; a long one is a title ("how-to-remove-stains").
    if (!words.empty() && words.size() <= 3 && names_act(words, false, true)) return true;
    start = end + 1;
  }
  return false;
}

bool page_has_enter_phrase(std::string_view lower_page) {
  return std::any_of(std::begin(kEnterPhrases), std::end(kEnterPhrases),
                     [&](std::string_view p) { return lower_page.find(p) != std::string_view::npos; });
}

bool irreversible_flag(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (!value.is_string()) return false;
  std::string text = core::to_lower(core::trim(value.get<std::string>()));
  if (text == "true" || text == "yes") return true;
  double number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size() && number != 0.0 &&
         !std::isnan(number);
}

bool address_holds_fact(std::string_view url, const std::vector<std::string>& facts,
                        std::string_view task) {
  Address address = split_address(url);
  // The site's own name is no secret: only the labels before it count.
  std::string host = address.host.substr(0, address.host.find(':'));
  for (int dots = 0; dots < 2 && !host.empty(); ++dots) {
    auto dot = host.rfind('.');
    host = dot == std::string::npos ? "" : host.substr(0, dot);
  }
  std::string sent = spaced(words_of(decoded(host + " " + address.rest)));
  std::string said = spaced(words_of(task));
  for (const auto& fact : facts)
    for (const auto& piece : fact_pieces(fact)) {
      if (core::char_count(piece) < 8) continue;
      std::string needle = " " + piece + " ";
      if (sent.find(needle) != std::string::npos && said.find(needle) == std::string::npos)
        return true;
    }
  return false;
}

}  // namespace velmor::op
