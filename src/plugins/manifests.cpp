// Reading and writing plugins.json. The reader is strict in the ways that
// protect the person's registrations: a repeated key or a missing name is
// an invalid file (never a silently different plugin), and every error
// says where in the file it is.
#include <fmt/format.h>

#include <cstddef>
#include <exception>
#include <iterator>
#include <set>
#include <string>
#include <utility>

#include "core/json_writer.h"
#include "core/utf8.h"
#include "plugins/plugins.h"

namespace velmor::plugins {
namespace {

using nlohmann::json;

// A character iterator that tells a shared counter how far the JSON reader
// has read, so events can be placed at a line and column.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char* base, std::size_t* read)
      : at_(at), base_(base), read_(read) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    *read_ = static_cast<std::size_t>(at_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    auto before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char* base_;
  std::size_t* read_;
};

std::string place(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  std::size_t column = core::char_count(text.substr(line_start, offset - line_start));
  return fmt::format("at line {} column {}", line, column);
}

// Where each manifest object and each of its top-level values ended.
struct Spots {
  std::size_t end = 0;
  std::map<std::string, std::size_t> values;
};

// Builds the document like the library's own reader and, for the objects
// at `element_depth`, refuses repeated keys and remembers where values end.
class ManifestReader {
 public:
  ManifestReader(json& root, std::string_view text, std::size_t* read, int element_depth)
      : dom_(root, false), text_(text), read_(read), element_depth_(element_depth) {}

  bool null() { return scalar(dom_.null()); }
  bool boolean(bool v) { return scalar(dom_.boolean(v)); }
  bool number_integer(json::number_integer_t v) { return scalar(dom_.number_integer(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(dom_.number_unsigned(v)); }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    return scalar(dom_.number_float(v, s));
  }
  bool string(json::string_t& v) { return scalar(dom_.string(v)); }
  bool binary(json::binary_t& v) { return scalar(dom_.binary(v)); }

  bool start_object(std::size_t n) {
    if (++depth_ == element_depth_ + 1) {
      spots.emplace_back();
      keys_.clear();
    }
    return dom_.start_object(n);
  }
  bool key(json::string_t& k) {
    if (depth_ == element_depth_ + 1) {
      if (!keys_.insert(k).second) {
        error = fmt::format("duplicate field `{}` {}", k, place(text_, *read_));
        return false;
      }
      key_ = k;
    }
    return dom_.key(k);
  }
  bool end_object() {
    bool ok = dom_.end_object();
    closed();
    return ok;
  }
  bool start_array(std::size_t n) {
    ++depth_;
    return dom_.start_array(n);
  }
  bool end_array() {
    bool ok = dom_.end_array();
    closed();
    return ok;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    if (auto close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
    error = what;
    return false;
  }

  std::vector<Spots> spots;
  std::string error;

 private:
  bool scalar(bool ok) {
    if (depth_ == element_depth_ + 1 && !spots.empty()) spots.back().values[key_] = *read_;
    return ok;
  }
  void closed() {
    --depth_;
    if (spots.empty()) return;
    if (depth_ == element_depth_ + 1) spots.back().values[key_] = *read_;
    if (depth_ == element_depth_) spots.back().end = *read_;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::string_view text_;
  std::size_t* read_;
  int element_depth_;
  int depth_ = 0;
  std::set<std::string> keys_;
  std::string key_;
};

// How a value shows in "invalid type" errors.
std::string found(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string: return fmt::format("string {}", v.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

class Converter {
 public:
  Converter(std::string_view text, const json& object, const Spots& spots)
      : text_(text), object_(object), spots_(spots) {}

  Result<Manifest> manifest() {
    if (!object_.is_object()) return invalid(object_, "a plugin manifest", spots_.end);
    Manifest m;
    for (const char* required : {"name", "command"})
      if (!object_.contains(required))
        return fail(Error::config(fmt::format("missing field `{}` {}", required, place(text_, spots_.end))));
    VELMOR_TRY(text("name", m.name));
    VELMOR_TRY(text("command", m.command));
    VELMOR_TRY(list("args", m.args));
    if (auto* v = find("env")) {
      if (!v->is_object()) return invalid(*v, "a map", at("env"));
      for (const auto& [k, value] : v->items()) {
        if (!value.is_string()) return invalid(value, "a string", at("env"));
        m.env[k] = value.get<std::string>();
      }
    }
    if (auto* v = find("enabled")) {
      if (!v->is_boolean()) return invalid(*v, "a boolean", at("enabled"));
      m.enabled = v->get<bool>();
    }
    VELMOR_TRY(list("irreversible", m.irreversible));
    VELMOR_TRY(text("description", m.description));
    if (auto* v = find("cwd"); v && !v->is_null()) {
      if (!v->is_string()) return invalid(*v, "a string", at("cwd"));
      m.cwd = v->get<std::string>();
    }
    return m;
  }

 private:
  const json* find(const char* key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  std::size_t at(const char* key) const {
    auto it = spots_.values.find(key);
    return it == spots_.values.end() ? spots_.end : it->second;
  }
  std::unexpected<Error> invalid(const json& v, const char* expected, std::size_t offset) const {
    return fail(Error::config(
        fmt::format("invalid type: {}, expected {} {}", found(v), expected, place(text_, offset))));
  }
  Result<void> text(const char* key, std::string& out) const {
    auto* v = find(key);
    if (!v) return {};
    if (!v->is_string()) return invalid(*v, "a string", at(key));
    out = v->get<std::string>();
    return {};
  }
  Result<void> list(const char* key, std::vector<std::string>& out) const {
    auto* v = find(key);
    if (!v) return {};
    if (!v->is_array()) return invalid(*v, "a sequence", at(key));
    for (const auto& item : *v) {
      if (!item.is_string()) return invalid(item, "a string", at(key));
      out.push_back(item.get<std::string>());
    }
    return {};
  }

  std::string_view text_;
  const json& object_;
  const Spots& spots_;
};

// Reads `text` as one JSON value whose objects at `element_depth` are
// manifests. Errors are kind Config and carry only the reader's words.
Result<std::pair<json, std::vector<Spots>>> read_document(std::string_view text, int element_depth) {
  json root;
  std::size_t read = 0;
  ManifestReader reader(root, text, &read, element_depth);
  CountingIterator first(text.data(), text.data(), &read);
  CountingIterator last(text.data() + text.size(), text.data(), &read);
  bool ok = false;
  try {
    ok = json::sax_parse(first, last, &reader);
  } catch (const std::exception& e) {
    return fail(Error::config(e.what()));
  }
  if (!ok) return fail(Error::config(reader.error.empty() ? "not valid JSON" : reader.error));
  return std::pair{std::move(root), std::move(reader.spots)};
}

}  // namespace

Result<std::vector<Manifest>> parse_manifests(std::string_view text) {
  auto [doc, spots] = VELMOR_TRY(read_document(text, 1));
  if (!doc.is_array())
    return fail(Error::config(fmt::format("invalid type: {}, expected a sequence {}", found(doc),
                                          place(text, text.size()))));
  std::vector<Manifest> manifests;
  std::size_t objects = 0;
  for (const auto& item : doc) {
    // Only objects leave spots behind; anything else is refused at the end
    // of the text, which is as near as the reader can place it.
    Spots none{text.size(), {}};
    const Spots& where = item.is_object() && objects < spots.size() ? spots[objects++] : none;
    manifests.push_back(VELMOR_TRY(Converter(text, item, where).manifest()));
  }
  return manifests;
}

Result<Manifest> parse_manifest(std::string_view text) {
  auto [doc, spots] = VELMOR_TRY(read_document(text, 0));
  Spots where = spots.empty() ? Spots{text.size(), {}} : spots.front();
  return Converter(text, doc, where).manifest();
}

Result<std::string> manifests_text(const std::vector<Manifest>& manifests) {
  std::string text;
  core::JsonWriter w(text, core::JsonWriter::Layout::Indented);
  w.begin_array();
  for (const auto& m : manifests) {
    w.begin_object();
    w.key("name"), w.text(m.name);
    w.key("command"), w.text(m.command);
    w.key("args"), w.text_list(m.args);
    w.key("env");
    w.begin_object();
    for (const auto& [k, v] : m.env) w.key(k), w.text(v);
    w.end_object();
    w.key("enabled"), w.boolean(m.enabled);
    w.key("irreversible"), w.text_list(m.irreversible);
    w.key("description"), w.text(m.description);
    w.key("cwd"), w.optional_text(m.cwd);
    w.end_object();
  }
  w.end_array();
  if (!w.ok()) return fail(Error::config("plugins encode: " + w.error()));
  return text;
}

}  // namespace velmor::plugins
