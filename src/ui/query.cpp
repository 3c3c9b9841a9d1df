/*
 * Splits a request path at its first "?" and reads single values from the query after it.
 * query_param walks the "&"-separated pairs left to right and returns the first whose raw key
 * equals the one asked for. Only the value is decoded: "+" becomes a space, each well-formed "%XX"
 * a byte, and the result is then repaired into valid UTF-8.
 */
#include "ui/query.h"

#include "core/utf8.h"

namespace velmor::ui {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return core::to_valid_utf8(out);
}

}  // namespace

std::string_view path_only(std::string_view path) { return path.substr(0, path.find('?')); }

std::optional<std::string> query_param(std::string_view path, std::string_view key) {
  auto q = path.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = path.substr(q + 1);
  while (true) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key)
      return eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace velmor::ui
