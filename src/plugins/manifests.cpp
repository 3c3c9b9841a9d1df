// Reading and writing plugins.json. The reader is strict in the ways that
// protect the person's registrations: a repeated key or a missing name is
// an invalid file (never a silently different plugin), and every error
// says where in the file it is.
#include <fmt/format.h>

#include <cstddef>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include <simdjson.h>

#include "core/json_writer.h"
#include "core/utf8.h"
#include "plugins/plugins.h"

namespace velmor::plugins {
namespace {

namespace od = simdjson::ondemand;
using nlohmann::json;

// Deeper than any manifest, shallow enough for the stack.
constexpr int kMaxDepth = 256;

// The line of `offset` and how many characters of that line come before it.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return {line, core::char_count(text.substr(line_start, offset - line_start))};
}

// Where something ends: just past its last character.
std::string place(std::string_view text, std::size_t offset) {
  auto [line, column] = line_and_column(text, offset);
  return fmt::format("at line {} column {}", line, column);
}

// Where each manifest object and each of its top-level values ended.
struct Spots {
  std::size_t end = 0;
  std::map<std::string, std::size_t> values;
};

// Reads the whole text into a document with simdjson On-Demand and, for the
// objects at `element_depth`, refuses repeated keys and remembers where
// values end. A text that is not JSON is refused at the character where the
// reading stopped ("parse error at line 1, column 3: ...").
class DocumentReader {
 public:
  DocumentReader(std::string_view text, int element_depth)
      : text_(text), padded_(text), element_depth_(element_depth) {}

  Result<json> read() {
    od::document doc;
    if (auto e = parser_.iterate(padded_).get(doc)) return fail(syntax(e, stage_one_offset(e)));
    doc_ = &doc;
    json out;
    od::json_type type;
    if (auto e = doc.type().get(type)) return fail(syntax(e, here()));
    bool ok;
    if (type == od::json_type::object || type == od::json_type::array) {
      od::value root;
      if (auto e = doc.get_value().get(root)) return fail(syntax(e, here()));
      ok = value(root, out, 0);
    } else {
      ok = scalar(doc, type, out);
    }
    if (!ok) return fail(*error_);
    // Only white space after the value.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS)
      return fail(syntax(simdjson::TRAILING_CONTENT, here()));
    return out;
  }

  std::vector<Spots> spots;

 private:
  // The next token, or the end of the text once everything was read.
  std::size_t here() {
    const char* at = nullptr;
    if (doc_->current_location().get(at) != simdjson::SUCCESS) return text_.size();
    return static_cast<std::size_t>(at - padded_.data());
  }
  // Just past the last token read.
  std::size_t ended() {
    std::size_t at = here();
    while (at > 0 && (text_[at - 1] == ' ' || text_[at - 1] == '\n' || text_[at - 1] == '\r' ||
                      text_[at - 1] == '\t'))
      --at;
    return at;
  }
  // Errors found before any value is read: bytes that are not UTF-8, a
  // raw control character in a string, a string that never closes, or no
  // value at all.
  std::size_t stage_one_offset(simdjson::error_code e) const {
    if (e == simdjson::UTF8_ERROR) return core::valid_utf8_prefix(text_);
    if (e == simdjson::UNESCAPED_CHARS) {
      bool in_string = false;
      for (std::size_t i = 0; i < text_.size(); ++i) {
        const char c = text_[i];
        if (in_string && c == '\\') ++i;
        else if (c == '"') in_string = !in_string;
        else if (in_string && static_cast<unsigned char>(c) < 0x20) return i;
      }
    }
    return text_.size();
  }
  // The column is the stopping character's own, counted from 1.
  Error syntax(simdjson::error_code e, std::size_t offset) const {
    auto [line, column] = line_and_column(text_, offset);
    return Error::config(fmt::format("parse error at line {}, column {}: {}", line, column + 1,
                                     simdjson::error_message(e)));
  }
  bool broken(simdjson::error_code e) {
    if (!error_) error_ = syntax(e, here());
    return false;
  }

  template <class V>
  bool scalar(V& v, od::json_type type, json& out) {
    switch (type) {
      case od::json_type::string: {
        std::string_view s;
        if (auto e = v.get_string().get(s)) return broken(e);
        out = std::string(s);
        return true;
      }
      case od::json_type::number: {
        od::number n;
        if (auto e = v.get_number().get(n)) {
          // An integer of thirty digits is still a number: read as
          // nlohmann reads it, as the file always was.
          json wide;
          if constexpr (std::is_same_v<V, od::value>)
            wide = json::parse(core::trim(v.raw_json_token()), nullptr, /*allow_exceptions=*/false);
          if (!wide.is_number()) return broken(e);
          out = std::move(wide);
          return true;
        }
        if (n.is_uint64()) out = n.get_uint64();
        else if (n.is_int64()) out = n.get_int64();
        else out = n.get_double();
        return true;
      }
      case od::json_type::boolean: {
        bool b = false;
        if (auto e = v.get_bool().get(b)) return broken(e);
        out = b;
        return true;
      }
      case od::json_type::null: {
        bool is_null = false;
        if (auto e = v.is_null().get(is_null)) return broken(e);
        if (!is_null) return broken(simdjson::N_ATOM_ERROR);
        out = nullptr;
        return true;
      }
      default:
        return broken(simdjson::INCORRECT_TYPE);
    }
  }

  bool value(od::value v, json& out, int depth) {
    if (depth > kMaxDepth) return broken(simdjson::DEPTH_ERROR);
    od::json_type type;
    if (auto e = v.type().get(type)) return broken(e);
    if (type == od::json_type::object) return object(v, out, depth);
    if (type != od::json_type::array) return scalar(v, type, out);
    od::array items;
    if (auto e = v.get_array().get(items)) return broken(e);
    out = json::array();
    for (auto item : items) {
      od::value each;
      if (auto e = item.get(each)) return broken(e);
      if (!value(each, out.emplace_back(), depth + 1)) return false;
    }
    return true;
  }

  bool object(od::value v, json& out, int depth) {
    const bool element = depth == element_depth_;
    od::object members;
    if (auto e = v.get_object().get(members)) return broken(e);
    out = json::object();
    std::set<std::string, std::less<>> keys;
    if (element) spots.emplace_back();
    for (auto member : members) {
      od::field field;
      std::string_view key;
      if (auto e = std::move(member).get(field)) return broken(e);
      // The raw key is gone once unescaped.
      const std::size_t after_key = key_end(field);
      if (auto e = field.unescaped_key().get(key)) return broken(e);
      if (element && !keys.emplace(key).second) {
        error_ = Error::config(fmt::format("duplicate field `{}` {}", key, place(text_, after_key)));
        return false;
      }
      od::value each = field.value();
      // Deeper in, a repeated key keeps its last value.
      if (!value(each, out[std::string(key)], depth + 1)) return false;
      if (element) spots.back().values[std::string(key)] = ended();
    }
    if (element) spots.back().end = ended();
    return true;
  }

  // Just past the closing quote of the field's key.
  std::size_t key_end(od::field& field) {
    const char* at = reinterpret_cast<const char*>(field.key().raw());
    const char* end = padded_.data() + text_.size();
    while (at < end && *at != '"') at += *at == '\\' ? 2 : 1;
    return static_cast<std::size_t>(at - padded_.data()) + 1;
  }

  std::string_view text_;
  simdjson::padded_string padded_;
  od::parser parser_;
  od::document* doc_ = nullptr;
  int element_depth_;
  std::optional<Error> error_;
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
  DocumentReader reader(text, element_depth);
  auto doc = VELMOR_TRY(reader.read());
  return std::pair{std::move(doc), std::move(reader.spots)};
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
