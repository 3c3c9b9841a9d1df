#include "mind/records.h"

#include <chrono>
#include <cstdio>

#include "core/files.h"
#include "core/json_writer.h"
#include "core/random.h"
#include "core/utf8.h"
#include "mind/json_cursor.h"
#include "mind/list_cache.h"

namespace velmor::mind {

std::mutex MIND_LOCK;

Result<core::WriteHold> hold_mind_lock(const std::filesystem::path& dir) {
  auto hold = core::WriteHold::acquire(MIND_LOCK, dir / "mind.lock");
  if (!hold) return fail(Error::config("memory " + hold.error().message()));
  return std::move(*hold);
}

namespace {

namespace fs = std::filesystem;
using detail::JsonCursor;
using nlohmann::json;

// Every field of a record in declaration order, handed to `out(key, value)`:
// one list of fields for the stored file and for the answers built from it.
template <class Out>
void fields(Out& out, const Memory& m) {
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
  core::JsonWriter& w;

  template <class T>
  void record(const T& item) {
    w.begin_object();
    fields(*this, item);
    w.end_object();
  }
  void operator()(const char* key, const std::string& v) { w.key(key), w.text(v); }
  void operator()(const char* key, const std::optional<std::string>& v) { w.key(key), w.optional_text(v); }
  void operator()(const char* key, double v) { w.key(key), w.number(v); }
  void operator()(const char* key, std::uint64_t v) { w.key(key), w.number(v); }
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
    j[key] = v ? json(*v) : json(nullptr);
  }
  void operator()(const char* key, const std::vector<Run>& runs) {
    json list = json::array();
    for (const auto& r : runs) list.push_back(of(r));
    j[key] = std::move(list);
  }
};

// Readers of one stored record. The cursor refuses repeated keys; each
// reader refuses a missing required key. Unknown keys are skipped.
bool decode(JsonCursor& c, Memory& m) {
  unsigned seen = 0;
  bool ok = c.object([&](std::string_view key) {
    if (key == "id") return seen |= 1, c.string(m.id);
    if (key == "kind") return seen |= 2, c.string(m.kind);
    if (key == "text") return seen |= 4, c.string(m.text);
    if (key == "confidence") return c.number(m.confidence);
    if (key == "source_session") return c.optional_string(m.source_session);
    if (key == "created_at") return seen |= 8, c.string(m.created_at);
    if (key == "last_used") return c.optional_string(m.last_used);
    if (key == "uses") return c.unsigned_integer(m.uses);
    return c.skip();
  });
  return ok && seen == 15;
}

bool decode(JsonCursor& c, Run& r) {
  unsigned seen = 0;
  bool ok = c.object([&](std::string_view key) {
    if (key == "at") return seen |= 1, c.string(r.at);
    if (key == "steps") return seen |= 2, c.unsigned_integer(r.steps);
    if (key == "usd") return seen |= 4, c.number(r.usd);
    if (key == "session") return c.optional_string(r.session);
    return c.skip();
  });
  return ok && seen == 7;
}

bool decode(JsonCursor& c, Procedure& p) {
  unsigned seen = 0;
  bool ok = c.object([&](std::string_view key) {
    if (key == "id") return seen |= 1, c.string(p.id);
    if (key == "title") return seen |= 2, c.string(p.title);
    if (key == "when") return seen |= 4, c.string(p.when);
    if (key == "steps") return seen |= 8, c.string_list(p.steps);
    if (key == "sites") return c.string_list(p.sites);
    if (key == "successes") return c.unsigned_integer(p.successes);
    if (key == "failures") return c.unsigned_integer(p.failures);
    if (key == "source_session") return c.optional_string(p.source_session);
    if (key == "created_at") return seen |= 16, c.string(p.created_at);
    if (key == "last_used") return c.optional_string(p.last_used);
    if (key == "runs") {
      p.runs.clear();
      return c.array([&] { return decode(c, p.runs.emplace_back()); });
    }
    if (key == "demoted") return c.boolean(p.demoted);
    return c.skip();
  });
  return ok && seen == 31;
}

bool decode(JsonCursor& c, JournalEntry& e) {
  unsigned seen = 0;
  bool ok = c.object([&](std::string_view key) {
    if (key == "id") return seen |= 1, c.string(e.id);
    if (key == "session") return seen |= 2, c.string(e.session);
    if (key == "title") return seen |= 4, c.string(e.title);
    if (key == "at") return seen |= 8, c.string(e.at);
    if (key == "mode") return seen |= 16, c.string(e.mode);
    if (key == "gist") return seen |= 32, c.string(e.gist);
    if (key == "report") return c.optional_string(e.report);
    return c.skip();
  });
  return ok && seen == 63;
}

std::string unix_seconds_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return std::to_string(secs < 0 ? 0 : secs);
}

}  // namespace

namespace detail {

template <class T>
bool decode_list(std::string_view text, std::vector<T>& items,
                 std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  JsonCursor c(text);
  auto item = [&] {
    std::size_t begin = c.position();
    while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\n' ||
                                   text[begin] == '\r' || text[begin] == '\t' ||
                                   text[begin] == ','))
      ++begin;
    if (!decode(c, items.emplace_back())) return false;
    spans.emplace_back(begin, c.position());
    return true;
  };
  return c.array(item) && c.at_end();
}

template <class T>
Result<void> encode_in_list(const T& item, std::string& out) {
  core::JsonWriter w(out, core::JsonWriter::Layout::Indented, core::JsonWriter::BadText::Refuse, 1);
  ToFile{w}.record(item);
  if (!w.ok()) return fail(Error::config("memory encode: " + w.error()));
  return {};
}

void set_aside(const fs::path& path) {
  fs::path aside = path;
  aside.replace_extension("unreadable-" + unix_seconds_now() + ".json");
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) return;
  std::fprintf(stderr, "%s could not be read; kept as %s\n", path.c_str(), aside.c_str());
}

template bool decode_list<Memory>(std::string_view, std::vector<Memory>&,
                                  std::vector<std::pair<std::size_t, std::size_t>>&);
template bool decode_list<Procedure>(std::string_view, std::vector<Procedure>&,
                                     std::vector<std::pair<std::size_t, std::size_t>>&);
template bool decode_list<JournalEntry>(std::string_view, std::vector<JournalEntry>&,
                                        std::vector<std::pair<std::size_t, std::size_t>>&);
template Result<void> encode_in_list<Memory>(const Memory&, std::string&);
template Result<void> encode_in_list<Procedure>(const Procedure&, std::string&);
template Result<void> encode_in_list<JournalEntry>(const JournalEntry&, std::string&);

}  // namespace detail

void to_json(json& j, const Memory& m) { j = ToValue::of(m); }
void to_json(json& j, const Procedure& p) { j = ToValue::of(p); }
void to_json(json& j, const JournalEntry& e) { j = ToValue::of(e); }

void to_json(json& j, const Improvement& i) {
  j = json{{"procedure", i.procedure}, {"title", i.title},           {"run", i.run},
           {"steps", i.steps},         {"usd", i.usd},               {"first_steps", i.first_steps},
           {"first_usd", i.first_usd}};
}

template <class T>
std::vector<T> read_list(const fs::path& path) {
  return detail::load_list<T>(path)->items;
}

void keep_unreadable_aside(const fs::path& path) {
  auto text = core::read_file(path);
  if (!text || core::trim(*text).empty()) return;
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

std::string short_id(std::string_view prefix) { return core::short_id(prefix, 10); }

std::string clip(std::string_view text, std::size_t n) {
  return std::string(core::prefix_chars(text, n));
}

}  // namespace velmor::mind
