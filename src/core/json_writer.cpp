/*
 * Streams JSON text straight into a caller's string. Each value first calls before_value, which
 * uses open_, first_ and after_key_ to place commas, line breaks and indentation. escaped checks
 * UTF-8 and escapes strings.
 */
#include "core/json_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/utf8.h"

namespace velmor::core {

JsonWriter::JsonWriter(std::string& out, Layout layout, BadText bad, int depth)
    : out_(out), layout_(layout), bad_(bad), depth_(depth) {}

void JsonWriter::newline(int depth) {
  out_ += '\n';
  out_.append(static_cast<std::size_t>(2 * depth), ' ');
}

// Separates the value about to be written from what came before it: nothing
// after a key or at the top, else a comma past the first item and, when
// indented, a line of its own.
void JsonWriter::before_value() {
  // A value after its key stays on the key's line, as in "name": "x", with no comma of its own.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_ == 0) return;
  if (!first_) out_ += ',';
  if (layout_ == Layout::Indented) newline(depth_ + open_);
  first_ = false;
}

void JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  // first_ is reset for the new container's items.
  ++open_;
  first_ = true;
}

void JsonWriter::end_object() {
  --open_;
  // An empty container closes on the same line, giving {} or [] as dump(2) does. Otherwise the
  // closer goes on its own line one level out.
  if (!first_ && layout_ == Layout::Indented) newline(depth_ + open_);
  out_ += '}';
  // The finished container counts as a written item of its parent, so the next sibling gets a
  // comma.
  first_ = false;
}

void JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  ++open_;
  first_ = true;
}

void JsonWriter::end_array() {
  --open_;
  if (!first_ && layout_ == Layout::Indented) newline(depth_ + open_);
  out_ += ']';
  first_ = false;
}

void JsonWriter::key(std::string_view name) {
  before_value();
  escaped(name);
  out_ += layout_ == Layout::Indented ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::text(std::string_view s) {
  before_value();
  escaped(s);
}

void JsonWriter::optional_text(const std::optional<std::string>& s) { s ? text(*s) : null(); }

void JsonWriter::number(std::uint64_t n) {
  before_value();
  char buf[24];
  // 24 bytes hold the 20 digits of the largest uint64.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, end);
}

void JsonWriter::number(double d) {
  before_value();
  // nlohmann's own form of a double, so files read and written by either
  // side keep their bytes.
  out_ += std::isfinite(d) ? nlohmann::json(d).dump() : "null";
}

void JsonWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::text_list(const std::vector<std::string>& items) {
  begin_array();
  for (const auto& item : items) text(item);
  end_array();
}

void JsonWriter::escaped(std::string_view s) {
  const bool ascii =
      std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string valid;
  if (!ascii) {
    // ASCII text needs no UTF-8 check. Otherwise good is the length of the valid prefix, which is
    // also the index of the first bad byte.
    if (std::size_t good = valid_utf8_prefix(s); good < s.size()) {
      if (bad_ == BadText::Refuse) {
        if (error_.empty())
          error_ = fmt::format("invalid UTF-8 byte at index {}: 0x{:02X}", good,
                               static_cast<unsigned char>(s[good]));
        // A refused text still writes an empty string so the output stays well formed around it.
        out_ += "\"\"";
        return;
      }
      valid = to_valid_utf8(s);
      s = valid;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes of 0x20 and up, other than quote and backslash, are copied in runs rather than one at
    // a time, UTF-8 multibyte bytes included.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(s.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      default:
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 0xf];
    }
  }
  out_.append(s.data() + plain, s.size() - plain);
  out_ += '"';
}

}  // namespace velmor::core
