/*
 * Holds the mind's record types in JSON, both in the stored list files and in the answers built
 * from them. Each record type has one `fields` list. ToFile uses it to stream the stored form, and
 * ToValue uses it to build sorted nlohmann values, so both forms share one key list. Reading goes
 * the other way through simdjson On-Demand: decode_list walks the array, and a decode overload per
 * type reads each value into the record while Seen enforces required keys and refuses duplicates.
 * read_list and write_list pass the work to the list cache's load_list and store_list, and
 * hold_mind_lock guards read-modify-write cycles.
 */
#include "mind/records.h"

#include <chrono>
#include <cstdio>

#include <simdjson.h>

#include "core/files.h"
#include "core/json_writer.h"
#include "core/random.h"
#include "core/utf8.h"
#include "mind/list_cache.h"

namespace velmor::mind {

// A process-wide mutex. hold_mind_lock pairs it with a file lock so that threads and other
// processes are serialized alike.
std::mutex MIND_LOCK;

Result<core::WriteHold> hold_mind_lock(const std::filesystem::path& dir) {
  auto hold = core::WriteHold::acquire(MIND_LOCK, dir / "mind.lock");
  // Any acquire failure becomes a Config error whose message starts with "memory ".
  if (!hold) return fail(Error::config("memory " + hold.error().message()));
  return std::move(*hold);
}

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every field of a record in declaration order, handed to `out(key, value)`:
// one list of fields for the stored file and for the answers built from it.
template <class Out>
void fields(Out& out, const Memory& m) {
  // These calls set the order of keys in the stored file.
  out("id", m.id);
  out("kind", m.kind);
  out("text", m.text);
  out("confidence", m.confidence);
  out("source_session", m.source_session);
  out("created_at", m.created_at);
  out("last_used", m.last_used);
  out("uses", m.uses);
}

template <class Out>
void fields(Out& out, const Run& r) {
  out("at", r.at);
  // The Run member is uint64, so ToFile writes it through its uint64 overload.
  out("steps", r.steps);
  out("usd", r.usd);
  out("session", r.session);
}

template <class Out>
void fields(Out& out, const Procedure& p) {
  out("id", p.id);
  out("title", p.title);
  out("when", p.when);
  out("steps", p.steps);
  out("sites", p.sites);
  out("successes", p.successes);
  out("failures", p.failures);
  out("source_session", p.source_session);
  out("created_at", p.created_at);
  out("last_used", p.last_used);
  // The runs are nested records. ToFile and ToValue each have a vector<Run> overload that recurses
  // into them.
  out("runs", p.runs);
  out("demoted", p.demoted);
}

template <class Out>
void fields(Out& out, const JournalEntry& e) {
  out("id", e.id);
  out("session", e.session);
  out("title", e.title);
  out("at", e.at);
  out("mode", e.mode);
  out("gist", e.gist);
  out("report", e.report);
}

// The stored form, streamed: optional texts as null.
struct ToFile {
  // The writer is borrowed, and the caller keeps it alive for as long as this struct is used.
  core::JsonWriter& w;

  template <class T>
  void record(const T& item) {
    w.begin_object();
    // Each field comes back to one of the overloads below, chosen by the member's type.
    fields(*this, item);
    w.end_object();
  }
  void operator()(const char* key, const std::string& v) { w.key(key), w.text(v); }
  void operator()(const char* key, const std::optional<std::string>& v) { w.key(key), w.optional_text(v); }
  void operator()(const char* key, double v) { w.key(key), w.number(v); }
  void operator()(const char* key, std::uint64_t v) { w.key(key), w.number(v); }
  // Widened because the writer offers a number overload for uint64.
  void operator()(const char* key, std::uint32_t v) { w.key(key), w.number(std::uint64_t{v}); }
  void operator()(const char* key, bool v) { w.key(key), w.boolean(v); }
  void operator()(const char* key, const std::vector<std::string>& v) { w.key(key), w.text_list(v); }
  void operator()(const char* key, const std::vector<Run>& runs) {
    w.key(key);
    w.begin_array();
    for (const auto& r : runs) record(r);
    w.end_array();
  }
};

// A JSON value with sorted keys, for answers.
struct ToValue {
  // The object under construction. nlohmann's default object keeps its keys sorted, whatever order
  // the fields come in.
  json& j;

  template <class T>
  static json of(const T& item) {
    json out = json::object();
    ToValue to{out};
    fields(to, item);
    return out;
  }
  template <class V>
  void operator()(const char* key, const V& v) { j[key] = v; }
  void operator()(const char* key, const std::optional<std::string>& v) {
    // A missing optional text becomes JSON null, not an absent key.
    j[key] = v ? json(*v) : json(nullptr);
  }
  void operator()(const char* key, const std::vector<Run>& runs) {
    json list = json::array();
    for (const auto& r : runs) list.push_back(of(r));
    j[key] = std::move(list);
  }
};

// Readers of one stored record, straight from the text into the record
// through simdjson On-Demand: a list read again after another process
// wrote it. At the list caps (bench/mind, BM_DecodeListsAtTheCaps) it takes
// 1.2 ms of CPU where the hand-written reader it replaced took 2.0 ms, and
// nlohmann's SAX parser spends 5.2 ms before a handler keeps anything.
// On-Demand looks only at what it is asked for, so each reader asks for
// every value (an unknown key's value too, read whole and thrown away) and
// refuses a repeated key itself.
namespace od = simdjson::ondemand;

// Keys of one object seen so far: one bit per known key, the others by name.
class Seen {
 public:
  // False when `bit` was seen before.
  bool first(unsigned bit) {
    // A bit already in known_ means this key appeared before in the same object, and the record is
    // refused.
    if (known_ & bit) return false;
    known_ |= bit;
    return true;
  }
  bool first(std::string_view other) {
    // A linear scan, which is fine for the few unknown keys an object is expected to carry.
    for (auto seen : others_)
      if (seen == other) return false;
    others_.push_back(other);
    return true;
  }
  // True only when every bit in `bits` has been seen. This is how required keys are checked once
  // the object ends.
  bool has(unsigned bits) const { return (known_ & bits) == bits; }

 private:
  unsigned known_ = 0;
  std::vector<std::string_view> others_;  // into the parser's own copy of the keys
};

bool read(od::value v, std::string& out) {
  std::string_view s;
  // The get calls here return an error code that tests true on failure.
  if (v.get_string().get(s)) return false;
  // Copies the text, because `s` views the parser's buffer, which is gone once the list has been
  // decoded.
  out.assign(s);
  return true;
}

bool read(od::value v, std::optional<std::string>& out) {
  bool is_null = false;
  // Null clears the optional. Any other value must be a string.
  if (v.is_null().get(is_null)) return false;
  if (is_null) {
    out.reset();
    return true;
  }
  std::string_view s;
  if (v.get_string().get(s)) return false;
  out.emplace(s);
  return true;
}

bool read(od::value v, double& out) { return v.get_double().get(out) == simdjson::SUCCESS; }

bool read(od::value v, std::uint64_t& out) { return v.get_uint64().get(out) == simdjson::SUCCESS; }

bool read(od::value v, std::uint32_t& out) {
  std::uint64_t wide = 0;
  // Out-of-range counts are refused rather than truncated. For example, 4294967296 fails.
  if (!read(v, wide) || wide > UINT32_MAX) return false;
  out = static_cast<std::uint32_t>(wide);
  return true;
}

bool read(od::value v, bool& out) { return v.get_bool().get(out) == simdjson::SUCCESS; }

bool read(od::value v, std::vector<std::string>& out) {
  od::array items;
  if (v.get_array().get(items)) return false;
  // Starts from an empty list so that no default or earlier content survives. A bad element
  // refuses the whole record.
  out.clear();
  for (auto item : items) {
    od::value each;
    if (item.get(each) || !read(each, out.emplace_back())) return false;
  }
  return true;
}

// Deep enough for any stored record, shallow enough for the stack.
constexpr int kMaxDepth = 256;

// True when `token` (and the white space after it) is one JSON number.
bool number_syntax(std::string_view token) {
  // Checks the JSON number grammar by hand: an optional '-', then either a single '0' or one or
  // more digits, an optional fraction with at least one digit, and an optional exponent with an
  // optional sign and at least one digit.
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    return i > from;
  };
  if (i < token.size() && token[i] == '-') ++i;
  // A leading zero ends the integer part, so "01" leaves "1" unconsumed and fails the final check.
  if (i < token.size() && token[i] == '0')
    ++i;
  else if (!digits())
    return false;
  // "1." fails here because the fraction has no digits.
  if (i < token.size() && token[i] == '.' && (++i, !digits())) return false;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // Only white space may follow. "-0.5e+3 " passes, and "1e" fails at the exponent.
  return core::trim(token.substr(i)).empty();
}

// Any value, read whole and thrown away.
bool skip(od::value v, int depth) {
  // The depth cap stops a deeply nested unknown value from exhausting the stack through recursion.
  if (depth > kMaxDepth) return false;
  od::json_type type;
  if (v.type().get(type)) return false;
  switch (type) {
    case od::json_type::object: {
      od::object object;
      if (v.get_object().get(object)) return false;
      // Duplicate keys are refused even inside values that are being thrown away, so the file's
      // JSON stays unambiguous all the way down.
      Seen seen;
      for (auto field : object) {
        std::string_view key;
        od::value each;
        if (field.unescaped_key().get(key) || !seen.first(key) || field.value().get(each) ||
            !skip(each, depth + 1))
          return false;
      }
      return true;
    }
    case od::json_type::array: {
      od::array items;
      if (v.get_array().get(items)) return false;
      for (auto item : items) {
        od::value each;
        if (item.get(each) || !skip(each, depth + 1)) return false;
      }
      return true;
    }
    case od::json_type::string: {
      std::string_view ignored;
      return v.get_string().get(ignored) == simdjson::SUCCESS;
    }
    case od::json_type::number: {
      // Any well-formed number, even one no C++ type holds (1e999): only
      // the values velmor reads must fit.
      return number_syntax(v.raw_json_token());
    }
    case od::json_type::boolean: {
      bool ignored;
      return v.get_bool().get(ignored) == simdjson::SUCCESS;
    }
    case od::json_type::null: {
      bool is_null = false;
      // Checks that the value is literally null, so that a malformed token typed as null is
      // refused.
      return v.is_null().get(is_null) == simdjson::SUCCESS && is_null;
    }
  }
  // Reached only for a type value outside the enumerated cases.
  return false;
}

// Calls `on_field(key, value)` for each member of an object, in order;
// `on_field` returns false to refuse the record.
template <class OnField>
bool members(od::value v, OnField&& on_field) {
  od::object object;
  if (v.get_object().get(object)) return false;
  for (auto field : object) {
    std::string_view key;
    od::value value;
    // A key or value that cannot be read refuses the object before `on_field` is called.
    if (field.unescaped_key().get(key) || field.value().get(value)) return false;
    // Stops at the first refused member. Later members are never read.
    if (!on_field(key, value)) return false;
  }
  return true;
}

// Run requires at, steps and usd (bits 1 + 2 + 4 = 7), while session may be absent. A Run sits
// inside procedure.runs inside the list, so unknown values are skipped starting from depth 4.
bool decode(od::value v, Run& r) {
  Seen seen;
  return members(v, [&](std::string_view key, od::value x) {
    if (key == "at") return seen.first(1) && read(x, r.at);
    if (key == "steps") return seen.first(2) && read(x, r.steps);
    if (key == "usd") return seen.first(4) && read(x, r.usd);
    if (key == "session") return seen.first(8) && read(x, r.session);
    return seen.first(key) && skip(x, 4);
  }) && seen.has(7);
}

// Replaces `out`'s contents. One bad run refuses the enclosing procedure.
bool read(od::value v, std::vector<Run>& out) {
  od::array items;
  if (v.get_array().get(items)) return false;
  out.clear();
  for (auto item : items) {
    od::value each;
    if (item.get(each) || !decode(each, out.emplace_back())) return false;
  }
  return true;
}

// Required keys are id, kind, text and created_at (1 + 2 + 4 + 8 = 15). An absent optional key
// leaves the default that the record was created with.
bool decode(od::value v, Memory& m) {
  Seen seen;
  return members(v, [&](std::string_view key, od::value x) {
    if (key == "id") return seen.first(1) && read(x, m.id);
    if (key == "kind") return seen.first(2) && read(x, m.kind);
    if (key == "text") return seen.first(4) && read(x, m.text);
    if (key == "created_at") return seen.first(8) && read(x, m.created_at);
    if (key == "confidence") return seen.first(16) && read(x, m.confidence);
    if (key == "source_session") return seen.first(32) && read(x, m.source_session);
    if (key == "last_used") return seen.first(64) && read(x, m.last_used);
    if (key == "uses") return seen.first(128) && read(x, m.uses);
    return seen.first(key) && skip(x, 2);
  }) && seen.has(15);
}

// Requires id, title, when, steps and created_at (bits summing to 31). Sites, counts, runs and
// demoted keep their defaults when absent.
bool decode(od::value v, Procedure& p) {
  Seen seen;
  return members(v, [&](std::string_view key, od::value x) {
    if (key == "id") return seen.first(1) && read(x, p.id);
    if (key == "title") return seen.first(2) && read(x, p.title);
    if (key == "when") return seen.first(4) && read(x, p.when);
    if (key == "steps") return seen.first(8) && read(x, p.steps);
    if (key == "created_at") return seen.first(16) && read(x, p.created_at);
    if (key == "sites") return seen.first(32) && read(x, p.sites);
    if (key == "successes") return seen.first(64) && read(x, p.successes);
    if (key == "failures") return seen.first(128) && read(x, p.failures);
    if (key == "source_session") return seen.first(256) && read(x, p.source_session);
    if (key == "last_used") return seen.first(512) && read(x, p.last_used);
    if (key == "runs") return seen.first(1024) && read(x, p.runs);
    if (key == "demoted") return seen.first(2048) && read(x, p.demoted);
    return seen.first(key) && skip(x, 2);
  }) && seen.has(31);
}

// Every key except report is required (1 + 2 + 4 + 8 + 16 + 32 = 63).
bool decode(od::value v, JournalEntry& e) {
  Seen seen;
  return members(v, [&](std::string_view key, od::value x) {
    if (key == "id") return seen.first(1) && read(x, e.id);
    if (key == "session") return seen.first(2) && read(x, e.session);
    if (key == "title") return seen.first(4) && read(x, e.title);
    if (key == "at") return seen.first(8) && read(x, e.at);
    if (key == "mode") return seen.first(16) && read(x, e.mode);
    if (key == "gist") return seen.first(32) && read(x, e.gist);
    if (key == "report") return seen.first(64) && read(x, e.report);
    return seen.first(key) && skip(x, 2);
  }) && seen.has(63);
}

std::string unix_seconds_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  // Clamped so that a clock before the epoch gives "0" rather than a negative number.
  return std::to_string(secs < 0 ? 0 : secs);
}

}  // namespace

namespace detail {

template <class T>
bool decode_list(std::string_view text, std::vector<T>& items) {
  // simdjson needs extra padding after the input, so the text is copied into a padded buffer.
  simdjson::padded_string padded(text);
  od::parser parser;
  od::document doc;
  od::array list;
  // The top level must be an array. An object or scalar there fails.
  if (parser.iterate(padded).get(doc) || doc.get_array().get(list)) return false;
  for (auto item : list) {
    od::value each;
    // Each element is appended as a default record and filled in place. The first bad element
    // makes the call return false, which leaves the records read so far in `items`.
    if (item.get(each) || !decode(each, items.emplace_back())) return false;
  }
  // Only white space after the list.
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

template <class T>
Result<void> encode_in_list(const T& item, std::string& out) {
  // With BadText::Refuse the writer does not emit text it cannot encode. Instead it reports the
  // problem through ok() and error().
  core::JsonWriter w(out, core::JsonWriter::Layout::Indented, core::JsonWriter::BadText::Refuse, 1);
  ToFile{w}.record(item);
  if (!w.ok()) return fail(Error::config("memory encode: " + w.error()));
  return {};
}

// Renames, for example, memories.json to memories.unreadable-{secs}.json in the same directory. A
// failed rename is silent and leaves the file in place.
void set_aside(const fs::path& path) {
  fs::path aside = path;
  aside.replace_extension("unreadable-" + unix_seconds_now() + ".json");
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) return;
  // The notice is printed only after the rename succeeds.
  std::fprintf(stderr, "%s could not be read; kept as %s\n", path.c_str(), aside.c_str());
}

// Explicit instantiations: only these three record types can be decoded or encoded as list
// members.
template bool decode_list<Memory>(std::string_view, std::vector<Memory>&);
template bool decode_list<Procedure>(std::string_view, std::vector<Procedure>&);
template bool decode_list<JournalEntry>(std::string_view, std::vector<JournalEntry>&);
template Result<void> encode_in_list<Memory>(const Memory&, std::string&);
template Result<void> encode_in_list<Procedure>(const Procedure&, std::string&);
template Result<void> encode_in_list<JournalEntry>(const JournalEntry&, std::string&);

}  // namespace detail

void to_json(json& j, const Memory& m) { j = ToValue::of(m); }
void to_json(json& j, const Procedure& p) { j = ToValue::of(p); }
void to_json(json& j, const JournalEntry& e) { j = ToValue::of(e); }

// A fixed set of keys. nlohmann stores them sorted, whatever order they are written in here.
void to_json(json& j, const Improvement& i) {
  j = json{{"procedure", i.procedure}, {"title", i.title},           {"run", i.run},
           {"steps", i.steps},         {"usd", i.usd},               {"first_steps", i.first_steps},
           {"first_usd", i.first_usd}};
}

template <class T>
std::vector<T> read_list(const fs::path& path) {
  // Returns a copy of the loaded items, so a caller can change them without touching what
  // load_list holds.
  return detail::load_list<T>(path)->items;
}

void keep_unreadable_aside(const fs::path& path) {
  auto text = core::read_file(path);
  // A missing, unreadable or blank file is left alone.
  if (!text || core::trim(*text).empty()) return;
  // Any well-formed JSON stays in place, even if it is not a list of records. Only text that
  // nlohmann does not accept is moved aside.
  if (json::accept(*text)) return;
  detail::set_aside(path);
}

template <class T>
Result<void> write_list(const fs::path& path, const std::vector<T>& items) {
  return detail::store_list(path, items);
}

template std::vector<Memory> read_list<Memory>(const fs::path&);
template std::vector<Procedure> read_list<Procedure>(const fs::path&);
template std::vector<JournalEntry> read_list<JournalEntry>(const fs::path&);
template Result<void> write_list<Memory>(const fs::path&, const std::vector<Memory>&);
template Result<void> write_list<Procedure>(const fs::path&, const std::vector<Procedure>&);
template Result<void> write_list<JournalEntry>(const fs::path&, const std::vector<JournalEntry>&);

// The random part is always 10 characters long.
std::string short_id(std::string_view prefix) { return core::short_id(prefix, 10); }

std::string clip(std::string_view text, std::size_t n) {
  // Cuts by characters, as core::prefix_chars counts them, and returns a copy.
  return std::string(core::prefix_chars(text, n));
}

}  // namespace velmor::mind
