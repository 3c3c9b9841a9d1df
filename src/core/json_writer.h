// The one writer of the JSON files velmor stores: members come out in the
// order the caller writes them (a record's declaration order), laid out
// either compact or indented two spaces a level exactly as nlohmann's
// dump(2) lays a document out, without building a document first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::core {

class JsonWriter {
 public:
  enum class Layout {
    Compact,   // no spaces, no line breaks
    Indented,  // one value a line, two spaces a level, ": " after a key
  };
  // What a text that is not UTF-8 becomes: itself with U+FFFD in place of
  // each broken sequence, or a failed write (see error()).
  enum class BadText { Replace, Refuse };

  // Appends to `out`. `depth` is how many levels in the first value sits,
  // for a value laid into a document written elsewhere.
  JsonWriter(std::string& out, Layout layout, BadText bad = BadText::Refuse, int depth = 0);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the member whose value is written next.
  void key(std::string_view name);

  void text(std::string_view s);
  void optional_text(const std::optional<std::string>& s);  // null when none
  void number(std::uint64_t n);
  // The shortest form that reads back as the same double; null when it is
  // not finite.
  void number(double d);
  void boolean(bool b);
  void null();
  void text_list(const std::vector<std::string>& items);

  // False once a text was refused; the first reason, as "invalid UTF-8
  // byte at index {i}: 0x{XX}". The output is then incomplete.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  void before_value();
  void escaped(std::string_view s);
  void newline(int depth);

  std::string& out_;
  Layout layout_;
  BadText bad_;
  int depth_;
  int open_ = 0;          // objects and arrays begun and not yet ended
  bool first_ = true;     // nothing written yet in the innermost one
  bool after_key_ = false;
  std::string error_;
};

}  // namespace velmor::core
