// What the mind refuses to keep. A memory is stored in plain JSON and sent
// with later jobs' prompts, so anything that could open an account, prove
// an identity or spend money must be caught here, even when the model was
// told not to write it down.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "core/utf8.h"
#include "mind/mind.h"

namespace velmor::mind {
namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_digit(c) || is_letter(c); }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

bool contains_any(std::string_view lowered, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return lowered.find(w) != std::string_view::npos; });
}

// The text split at white space, each piece without the punctuation that
// sentences put around words.
std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    std::string_view piece = text.substr(start, i - start);
    while (!piece.empty() && std::string_view("\"'([{<,;:.!?").find(piece.front()) != std::string_view::npos)
      piece.remove_prefix(1);
    while (!piece.empty() && std::string_view("\"')]}>,;:.!?").find(piece.back()) != std::string_view::npos)
      piece.remove_suffix(1);
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

// Whole words of ASCII letters, lowered.
std::vector<std::string> words(std::string_view lowered) {
  std::vector<std::string> out;
  std::string word;
  for (char c : lowered) {
    if (c >= 'a' && c <= 'z') {
      word += c;
    } else if (c == '\'' && !word.empty()) {
      word += c;
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

bool has_word(const std::vector<std::string>& all, std::string_view word) {
  return std::find(all.begin(), all.end(), word) != all.end();
}

std::size_t digit_count(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), is_digit));
}

// A card or account number: 12 or more digits, single spaces or hyphens
// between them allowed.
bool has_long_digit_run(std::string_view text) {
  int run = 0;
  bool after_digit = false;
  for (char c : text) {
    if (is_digit(c)) {
      if (++run >= 12) return true;
      after_digit = true;
    } else if ((c == ' ' || c == '-') && after_digit) {
      after_digit = false;  // one separator keeps the run; a second ends it
    } else {
      run = 0;
      after_digit = false;
    }
  }
  return false;
}

// A long token or key: 32 bytes or more of letters, digits, "-" and "_"
// with a digit in it.
bool is_long_token(std::string_view piece) {
  if (piece.size() < 32) return false;
  bool digit = false;
  for (char c : piece) {
    if (is_digit(c)) digit = true;
    else if (!(is_letter(c) || c == '-' || c == '_')) return false;
  }
  return digit;
}

// Keys whose makers mark them with a prefix: cloud access key ids, payment,
// code hosting, chat and model providers' keys.
bool has_known_key_prefix(std::string_view piece) {
  static constexpr std::array<std::string_view, 4> kAccessKeyIds = {"AKIA", "ASIA", "AGPA", "AIDA"};
  for (auto prefix : kAccessKeyIds) {
    if (piece.size() == 20 && piece.starts_with(prefix) &&
        std::all_of(piece.begin(), piece.end(), [](char c) { return is_upper(c) || is_digit(c); }))
      return true;
  }
  static constexpr std::array<std::string_view, 21> kPrefixes = {
      "sk-",  "sk_",         "pk_live_", "rk_live_", "ghp_",   "gho_", "ghu_",
      "ghs_", "ghr_",        "github_pat_", "xoxb-",  "xoxp-",  "xoxa-", "AIza",
      "glpat-", "npm_",      "hf_",      "SG.",      "shpat_", "whsec_", "ya29."};
  for (auto prefix : kPrefixes) {
    if (!piece.starts_with(prefix)) continue;
    std::string_view rest = piece.substr(prefix.size());
    if (rest.size() < 8) continue;
    bool shaped = std::all_of(rest.begin(), rest.end(), [](char c) {
      return is_alnum(c) || c == '-' || c == '_' || c == '.';
    });
    if (shaped && digit_count(rest) > 0) return true;
  }
  return false;
}

// A random-looking token of 16 or more letters and digits: several of each,
// many distinct characters, and letters and digits mixed through it (words
// with a year on the end do not qualify).
bool is_random_token(std::string_view piece) {
  if (piece.size() < 16 || !std::all_of(piece.begin(), piece.end(), is_alnum)) return false;
  std::size_t digits = digit_count(piece);
  if (digits < 2 || piece.size() - digits < 2) return false;
  std::array<bool, 128> seen{};
  std::size_t distinct = 0;
  int switches = 0;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    auto c = static_cast<unsigned char>(piece[i]);
    if (!seen[c]) {
      seen[c] = true;
      ++distinct;
    }
    if (i > 0 && is_digit(piece[i]) != is_digit(piece[i - 1])) ++switches;
  }
  return distinct >= 10 && switches >= 3;
}

// National identity numbers by their shapes: a US social security number
// (123-45-6789) and a UK national insurance number (AB123456C).
bool is_identity_number(std::string_view piece) {
  if (piece.size() == 11 && piece[3] == '-' && piece[6] == '-') {
    std::string digits;
    for (std::size_t i = 0; i < piece.size(); ++i)
      if (i != 3 && i != 6) digits += piece[i];
    if (digit_count(digits) == 9) return true;
  }
  if (piece.size() == 9 && is_upper(piece[0]) && is_upper(piece[1]) && is_upper(piece[8]) &&
      digit_count(piece.substr(2, 6)) == 6)
    return true;
  return false;
}

// A value given after a login or user name ("Bank login: jo / pw",
// "username is jo.smith"). "The login is under the menu" is a site note,
// so a login needs its colon or equals sign.
bool names_a_login(std::string_view lowered) {
  struct Label {
    std::string_view text;
    bool with_is;
  };
  static constexpr Label kLabels[] = {{"login", false},    {"log-in", false},
                                      {"username", true},  {"user name", true},
                                      {"user id", true},   {"userid", true}};
  for (const Label& label : kLabels) {
    for (auto at = lowered.find(label.text); at != std::string_view::npos;
         at = lowered.find(label.text, at + 1)) {
      std::string_view rest = core::trim(lowered.substr(at + label.text.size()));
      if (rest.starts_with(":") || rest.starts_with("=")) {
        if (!core::trim(rest.substr(1)).empty()) return true;
      } else if (label.with_is && rest.starts_with("is ")) {
        return true;
      }
    }
  }
  return false;
}

// A wallet's recovery words: 12 or more plain lower-case words in a row with
// none of the short and common words that any sentence that long has.
bool has_seed_phrase(std::string_view text) {
  static constexpr std::array<std::string_view, 40> kCommon = {
      "the",  "and",  "for",   "with",  "that",  "this",  "from", "are",  "was",  "have",
      "has",  "you",  "your",  "not",   "but",   "they",  "his",  "her",  "she",  "him",
      "our",  "its",  "into",  "when",  "then",  "than",  "who",  "what", "which", "will",
      "would", "can", "could", "should", "there", "their", "been", "were", "does", "them"};
  int run = 0;
  for (std::string_view piece : pieces(text)) {
    bool plain = piece.size() >= 3 && piece.size() <= 8 &&
                 std::all_of(piece.begin(), piece.end(), [](char c) { return c >= 'a' && c <= 'z'; }) &&
                 std::find(kCommon.begin(), kCommon.end(), piece) == kCommon.end();
    run = plain ? run + 1 : 0;
    if (run >= 12) return true;
  }
  return false;
}

}  // namespace

bool looks_secret(std::string_view text) {
  const std::string lowered = core::to_lower(text);
  if (contains_any(lowered, {"password", "passcode", "passphrase", "passwd", "one-time code", "otp",
                             "cvv", "api key", "apikey", "api_key", "api token", "access key",
                             "access token", "auth token", "private key", "secret",
                             "recovery code", "backup code", "security code",
                             "verification code", "seed phrase", "recovery phrase",
                             "mnemonic", "wallet words", "maiden name", "security question",
                             "security answer", "memorable word", "social security"}))
    return true;
  if (has_long_digit_run(text) || names_a_login(lowered) || has_seed_phrase(text)) return true;

  const auto all_words = words(lowered);
  const auto all_pieces = pieces(text);
  auto piece_with_digits = [&](std::size_t least) {
    return std::any_of(all_pieces.begin(), all_pieces.end(),
                       [&](std::string_view p) { return digit_count(p) >= least; });
  };
  // A PIN, and identity document numbers, named with their value.
  if ((has_word(all_words, "pin") || contains_any(lowered, {"pin code", "pin number"})) &&
      piece_with_digits(3))
    return true;
  if ((has_word(all_words, "ssn") || has_word(all_words, "passport") ||
       has_word(all_words, "iban") ||
       contains_any(lowered, {"national insurance", "national id", "identity number",
                              "id number", "tax id", "licence number", "license number",
                              "routing number", "sort code", "account number"})) &&
      piece_with_digits(5))
    return true;
  for (std::string_view piece : all_pieces) {
    if (is_long_token(piece) || has_known_key_prefix(piece) || is_random_token(piece) ||
        is_identity_number(piece))
      return true;
  }
  return false;
}

}  // namespace velmor::mind
