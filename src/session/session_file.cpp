// The session file: its compact JSON form, reading it back with defaults,
// and the sessions directory's files.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/files.h"
#include "core/json_fields.h"
#include "core/json_writer.h"
#include "session/session.h"

namespace velmor::session {

namespace {

// ---- writing -------------------------------------------------------------
// Streamed rather than built as a JSON tree: a session is saved after every
// step, and at the event cap building the tree cost more than the write
// itself. Texts a job collected may hold bytes that are not UTF-8; they are
// saved with U+FFFD in their place rather than lose the session.

using Writer = core::JsonWriter;

// Writes every Task field under the same key that read_task looks up, so a saved task reads back
// field for field.
void write_task(Writer& w, const Task& t) {
  w.begin_object();
  w.key("text"), w.text(t.text);
  w.key("confirmed"), w.boolean(t.confirmed);
  w.key("resume_note"), w.text(t.resume_note);
  w.key("started_seq"), w.number(t.started_seq);
  w.key("started_actions"), w.number(t.started_actions);
  w.key("started_cost"), w.number(t.started_cost);
  w.key("budget_extra"), w.number(t.budget_extra);
  w.key("continuation"), w.boolean(t.continuation);
  w.key("approved"), w.optional_text(t.approved);
  w.end_object();
}

// A missing task is written as JSON null, which read_optional_task treats the same as a missing
// key.
void write_optional_task(Writer& w, const std::optional<Task>& t) { t ? write_task(w, *t) : w.null(); }

// The two optional fields are left out entirely when unset instead of being written as null, while
// every other field is always present.
void write_event(Writer& w, const Event& e) {
  w.begin_object();
  w.key("seq"), w.number(e.seq);
  w.key("at"), w.text(e.at);
  w.key("kind"), w.text(e.kind);
  w.key("mode"), w.text(e.mode);
  w.key("tool"), w.text(e.tool);
  w.key("text"), w.text(e.text);
  w.key("detail"), w.text(e.detail);
  if (e.episode_id) w.key("episode_id"), w.text(*e.episode_id);
  if (e.cost_usd) w.key("cost_usd"), w.number(*e.cost_usd);
  w.end_object();
}

// ---- reading -------------------------------------------------------------

using json = nlohmann::json;

using core::JsonFields;
using Need = JsonFields::Need;

// A float the file holds as null was not finite when written; it reads
// back as 0 so that the totals can go on adding up.
void get_or_zero(JsonFields& f, const char* key, double& out) {
  // Only an explicit null is turned into 0 here. A missing key or any other value goes through the
  // ordinary get with its usual rules.
  if (const json* v = f.find(key); v && v->is_null()) {
    out = 0;
    return;
  }
  f.get(key, out);
}

// Only "text" is required. Any other field that is missing keeps the Task's default. Both cost
// fields go through get_or_zero so that a null written for a non-finite total does not fail the
// read.
bool read_task(const json& value, Task& t, std::string& error) {
  JsonFields f(value);
  f.get("text", t.text, Need::Required);
  f.get("confirmed", t.confirmed);
  f.get("resume_note", t.resume_note);
  f.get("started_seq", t.started_seq);
  f.get("started_actions", t.started_actions);
  get_or_zero(f, "started_cost", t.started_cost);
  get_or_zero(f, "budget_extra", t.budget_extra);
  f.get("continuation", t.continuation);
  f.get("approved", t.approved);
  error = f.error();
  return f.ok();
}

// A missing or null key leaves `out` untouched and reports whatever state `f` already had. A
// malformed task records "key: error" on `f`, so the caller may ignore the return value and check
// `f` once at the end. `out` is assigned only on success.
bool read_optional_task(JsonFields& f, const char* key, std::optional<Task>& out) {
  const json* v = f.find(key);
  if (!v || v->is_null()) return f.ok();
  Task t;
  std::string error;
  if (!read_task(*v, t, error)) {
    f.fail(std::string(key) + ": " + error);
    return false;
  }
  out = std::move(t);
  return true;
}

// seq, at and kind are required. One bad event fails the whole session read, not just that event.
bool read_event(const json& value, Event& e, std::string& error) {
  JsonFields f(value);
  f.get("seq", e.seq, Need::Required);
  f.get("at", e.at, Need::Required);
  f.get("kind", e.kind, Need::Required);
  f.get("mode", e.mode);
  f.get("tool", e.tool);
  f.get("text", e.text);
  f.get("detail", e.detail);
  f.get("episode_id", e.episode_id);
  f.get("cost_usd", e.cost_usd);
  error = f.error();
  return f.ok();
}

// Every read failure carries this "session file: " prefix, for example "session file: not JSON".
Error schema(const std::string& why) { return Error::schema("session file: " + why); }

}  // namespace

// Keys are written in the order parse_session reads them. The reserve is only a size guess: with
// 1000 events it sets aside 512 + 1000 × 160 = 160,512 bytes, and the string still grows past that
// if needed.
std::string encode_session(const Session& s) {
  std::string out;
  out.reserve(512 + s.events.size() * 160);
  Writer w(out, Writer::Layout::Compact, Writer::BadText::Replace);
  w.begin_object();
  w.key("id"), w.text(s.id);
  w.key("title"), w.text(s.title);
  // Status is stored by name, and parse_session rejects any name that status_from_name does not
  // know.
  w.key("status"), w.text(status_name(s.status));
  w.key("created_at"), w.text(s.created_at);
  w.key("updated_at"), w.text(s.updated_at);
  w.key("active_ms"), w.number(s.active_ms);
  w.key("checkpoint"), w.number(s.checkpoint);
  w.key("actions"), w.number(s.actions);
  w.key("cost_usd"), w.number(s.cost_usd);
  w.key("input_tokens"), w.number(s.input_tokens);
  w.key("cached_tokens"), w.number(s.cached_tokens);
  w.key("output_tokens"), w.number(s.output_tokens);
  // split is a nested object whose five counters are read back one by one. A missing split leaves
  // the defaults in place.
  w.key("split");
  w.begin_object();
  w.key("system"), w.number(s.split.system);
  w.key("memory"), w.number(s.split.memory);
  w.key("log"), w.number(s.split.log);
  w.key("observation"), w.number(s.split.observation);
  w.key("steps"), w.number(s.split.steps);
  w.end_object();
  w.key("queue");
  w.begin_array();
  for (const Task& t : s.queue) write_task(w, t);
  w.end_array();
  w.key("current"), write_optional_task(w, s.current);
  {
    // These empty statics give both arms of the ternaries below the same optional type, so no
    // temporary is needed when nothing is waiting.
    static const std::optional<Task> kNoTask;
    static const std::optional<std::string> kNoText;
    const Waiting* waiting = s.waiting ? &*s.waiting : nullptr;
    // pending_confirm is the marker for a waiting session: null when nothing waits, its text
    // otherwise. The other pending_* keys are written either way, as empty values when nothing
    // waits.
    w.key("pending_confirm"), waiting ? w.text(waiting->text) : w.null();
    w.key("pending_kind"), w.text(waiting ? wait_kind_name(waiting->kind) : "");
    w.key("pending_task"), write_optional_task(w, waiting ? waiting->task : kNoTask);
    w.key("pending_question"), w.optional_text(waiting ? waiting->question : kNoText);
    w.key("pending_action"), w.optional_text(waiting ? waiting->action : kNoText);
  }
  w.key("desktop_allowed"), w.boolean(s.desktop_allowed);
  w.key("steer");
  w.begin_array();
  for (const std::string& text : s.steer) w.text(text);
  w.end_array();
  w.key("mode"), w.optional_text(s.mode);
  w.key("location"), w.optional_text(s.location);
  // This value may be stale or missing in older files. parse_session raises it past every event
  // seq on load.
  w.key("next_seq"), w.number(s.next_seq);
  w.key("events");
  w.begin_array();
  for (const Event& e : s.events) write_event(w, e);
  w.end_array();
  w.end_object();
  return out;
}

Result<Session> parse_session(std::string_view text) {
  // Anything but white space after the value fails the parse as well.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail(schema("not JSON"));

  Session s;
  JsonFields f(doc);
  f.get("id", s.id, Need::Required);
  f.get("title", s.title, Need::Required);
  std::string status;
  f.get("status", status, Need::Required);
  f.get("created_at", s.created_at, Need::Required);
  f.get("updated_at", s.updated_at, Need::Required);
  // The required header fields are checked first and fail early, before status or id are
  // interpreted. Every later field only records its failure on `f`.
  if (!f.ok()) return fail(schema(f.error()));
  auto parsed_status = status_from_name(status);
  if (!parsed_status) return fail(schema("unknown status \"" + status + "\""));
  s.status = *parsed_status;
  // The id becomes the file name on save (id + ".json"), so a file whose id fails valid_id is
  // rejected outright.
  if (!valid_id(s.id)) return fail(schema("invalid id \"" + s.id + "\""));

  f.get("active_ms", s.active_ms);
  f.get("checkpoint", s.checkpoint);
  f.get("actions", s.actions);
  get_or_zero(f, "cost_usd", s.cost_usd);
  f.get("input_tokens", s.input_tokens);
  f.get("cached_tokens", s.cached_tokens);
  f.get("output_tokens", s.output_tokens);
  if (const json* split = f.find("split")) {
    JsonFields sf(*split);
    sf.get("system", s.split.system);
    sf.get("memory", s.split.memory);
    sf.get("log", s.split.log);
    sf.get("observation", s.split.observation);
    sf.get("steps", s.split.steps);
    if (!sf.ok()) f.fail("split: " + sf.error());
  }
  // Reading stops at the first bad task, with its error prefixed "queue: ". The tasks pushed
  // before it are discarded along with the session when `f` is checked below.
  if (const json* queue = f.list("queue")) {
    for (const json& item : *queue) {
      Task t;
      std::string error;
      if (!read_task(item, t, error)) {
        f.fail("queue: " + error);
        break;
      }
      s.queue.push_back(std::move(t));
    }
  }
  // The return value is ignored on purpose: a failure is already recorded on `f`.
  read_optional_task(f, "current", s.current);
  {
    // The session waits exactly when pending_confirm holds a text.
    std::optional<std::string> task_text, question, action;
    std::string kind;
    std::optional<Task> task;
    // All five pending fields are read whether or not anything waits. Only a text in
    // pending_confirm makes them into a Waiting.
    f.get("pending_confirm", task_text);
    f.get("pending_kind", kind);
    read_optional_task(f, "pending_task", task);
    f.get("pending_question", question);
    f.get("pending_action", action);
    if (task_text)
      s.waiting = Waiting{wait_kind_from_name(kind), std::move(*task_text), std::move(task),
                          std::move(question), std::move(action)};
  }
  f.get("desktop_allowed", s.desktop_allowed);
  f.get("steer", s.steer);
  f.get("mode", s.mode);
  f.get("location", s.location);
  f.get("next_seq", s.next_seq);
  // Events are read in file order. The first bad one ends the loop with an "events: " prefix.
  if (const json* events = f.list("events")) {
    for (const json& item : *events) {
      Event e;
      std::string error;
      if (!read_event(item, e, error)) {
        f.fail("events: " + error);
        break;
      }
      s.events.push_back(std::move(e));
    }
  }
  // This single check covers every optional field, split, queue, current, pending and events read
  // above.
  if (!f.ok()) return fail(schema(f.error()));

  while (s.events.size() > kMaxEvents) s.events.pop_front();
  // A file without next_seq (or with a stale one) must not hand out a seq
  // already used, nor 0, which a poll "after 0" never returns.
  std::uint64_t next = std::max<std::uint64_t>(s.next_seq, 1);
  // The next seq must exceed both 0 and every kept event's seq. For example, a file with next_seq
  // 0 and events 5 to 9 gives max(1, 10) = 10.
  for (const Event& e : s.events) next = std::max(next, e.seq + 1);
  s.next_seq = next;
  return s;
}

// The session is encoded before the directory is touched or the lock taken, so the encoding work
// happens outside the lock. The directory is created on first save.
Result<void> SessionStore::save(const fs::path& dir, const Session& session) {
  const std::string bytes = encode_session(session);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return fail(Error::config("session dir " + dir.string() + ": " + ec.message()));
  }
  const fs::path path = dir / (session.id + ".json");
  auto failed = [&](const Error& e) {
    // The file's own error already names the path it failed on.
    std::string why = e.message();
    const std::string prefix = "write " + path.string() + ": ";
    // This strips the repeated path. For example, "write /s/a.json: No space left" becomes
    // "session save /s/a.json: No space left".
    if (why.starts_with(prefix)) why.erase(0, prefix.size());
    return fail(Error::config("session save " + path.string() + ": " + why));
  };
  // Another velmor on the same home may save this session too; the lock
  // keeps the two from interleaving their renames with stale contents.
  auto lock = core::FileLock::acquire(dir / ".sessions.lock");
  // Failing to get the lock is reported the same way as a failed write, and nothing is written.
  if (!lock) return failed(lock.error());
  // The write happens while the lock is held, through write_file_atomic.
  if (auto written = core::write_file_atomic(path, bytes); !written) return failed(written.error());
  return {};
}

// Both the id and the file name pass valid_id and valid_file_name before they are joined into a
// path. An existing file of that name is truncated and overwritten.
Result<fs::path> SessionStore::save_text(const fs::path& dir, std::string_view id,
                                         std::string_view name, std::string_view bytes) {
  if (!valid_id(id) || !valid_file_name(name)) return fail(Error::config("bad file name"));
  const fs::path folder = dir / std::string(id);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::config("session files " + folder.string() + ": " + ec.message()));
  const fs::path path = folder / std::string(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (out) out.close();
  // The stream state is checked after both write and close, so a failure in either one is
  // reported. The message comes from errno.
  if (!out) return fail(Error::config("write " + path.string() + ": " + std::strerror(errno)));
  return path;
}

// This gives a path only for an existing regular file. A missing file, a directory, a link, or a
// symlink_status error (which leaves a non-regular status) gives nullopt.
std::optional<fs::path> SessionStore::file_path(const fs::path& dir, std::string_view id,
                                                std::string_view name) {
  if (!valid_id(id) || !valid_file_name(name)) return std::nullopt;
  fs::path path = dir / std::string(id) / std::string(name);
  std::error_code ec;
  // Not followed through a link: only files a job wrote here count.
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  return path;
}

// A read error is passed on unchanged. Otherwise the text goes through parse_session with all its
// checks.
Result<Session> SessionStore::load(const fs::path& file) {
  auto text = core::read_file(file);
  if (!text) return fail(text.error());
  return parse_session(*text);
}

}  // namespace velmor::session
