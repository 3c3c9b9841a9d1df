// Sessions: persistent conversations between the person and the agent, each
// with its event log, task queue and the question or approval it waits for;
// the hub that owns them all and runs one worker thread per session with
// work; the observer through which a running job writes into its session;
// and the runners that run one task (the real operator, or a scripted demo).
//
// Nothing below this module knows sessions exist; the app server builds one
// SessionHub for the life of the process and every session route ends here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/error.h"
#include "model/chat_model.h"
#include "operator/observer.h"
#include "operator/operator.h"
#include "operator/run_report.h"
#include "tools/tool_types.h"

namespace velmor::session {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Records

// Written in files and JSON as its lowercase name.
enum class Status { Idle, Running, Paused, Stopped };

// "idle", "running", "paused" or "stopped".
std::string_view status_name(Status status);
std::optional<Status> status_from_name(std::string_view name);

// One unit of work; everything a resumed task needs to continue is in it.
struct Task {
  std::string text;
  bool confirmed = false;
  std::string resume_note;
  std::uint64_t started_seq = 0;
  std::uint64_t started_actions = 0;
  double started_cost = 0;
  double budget_extra = 0;
  bool continuation = false;
  std::optional<std::string> approved;

  friend bool operator==(const Task&, const Task&) = default;
};

// One line of the session log. Kinds: "user", "reply", "action", "note",
// "status", "memory", "checkpoint", "confirm", "error".
struct Event {
  std::uint64_t seq = 0;
  std::string at;
  std::string kind;
  std::string mode;
  std::string tool;
  std::string text;
  std::string detail;
  std::optional<std::string> episode_id;
  std::optional<double> cost_usd;

  friend bool operator==(const Event&, const Event&) = default;
};

// A session keeps only its newest events.
inline constexpr std::size_t kMaxEvents = 4000;

// What a session can wait for the person to do: answer a question, approve
// an action that cannot be undone, sign in to a site, allow the pointer and
// keyboard, or allow more spending. Written in files and JSON as its
// lowercase name.
enum class WaitKind { Question, Action, Login, Desktop, Budget };

// "question", "action", "login", "desktop" or "budget".
std::string_view wait_kind_name(WaitKind kind);
// A name this build does not know reads as a question: a message answers
// it, and approving it grants nothing.
WaitKind wait_kind_from_name(std::string_view name);

// What a session waits for. The file keeps it as the five pending_* fields
// (all null and an empty kind when the session waits for nothing).
struct Waiting {
  WaitKind kind = WaitKind::Question;
  std::string text;                     // the waiting task's text
  std::optional<Task> task;             // runs again on the answer; absent only in hand-made files
  std::optional<std::string> question;  // what the person is shown
  std::optional<std::string> action;    // with Action: the action to approve, "{tool} {brief args}"

  friend bool operator==(const Waiting&, const Waiting&) = default;
};

// The whole record. Read or changed only under the hub's session lock.
struct Session {
  std::string id;     // "s_" and 16 lowercase hexadecimal digits
  std::string title;  // first line of the first message, clipped to 60
  Status status = Status::Idle;
  std::string created_at;
  std::string updated_at;
  std::uint64_t active_ms = 0;
  std::uint64_t checkpoint = 0;
  std::uint64_t actions = 0;
  double cost_usd = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t cached_tokens = 0;
  std::uint64_t output_tokens = 0;
  op::TokenSplit split;
  std::deque<Task> queue;  // front first
  std::optional<Task> current;
  std::optional<Waiting> waiting;  // what the person is asked, if anything
  bool desktop_allowed = false;
  std::vector<std::string> steer;  // sent while a task runs, not yet folded in
  std::optional<std::string> mode;
  std::optional<std::string> location;  // at most 500 characters
  std::uint64_t next_seq = 0;
  std::deque<Event> events;  // oldest first, increasing seq, at most kMaxEvents
  // When the current task started; never written to the file.
  std::optional<std::chrono::steady_clock::time_point> running_since;
  // The person stopped the run in progress; it stops even if a new message
  // makes the session idle again before the job looks. Never written.
  bool stop_requested = false;

  // Gives the event the next seq (and the current time when `at` is empty),
  // appends it, drops the oldest beyond kMaxEvents, refreshes updated_at.
  // Does not save. Returns the seq.
  std::uint64_t push(Event event);
  // Pushes a "status" event with `text`.
  std::uint64_t note(std::string text);

  // What a resumed job already did: the "action" events (tool not "done")
  // from `from_seq` on, the last 15 as "- {tool} {detail}" lines, inside the
  // fixed resume text; empty when there are none.
  static std::string resume_note(const std::deque<Event>& events, std::uint64_t from_seq);
  // The recent conversation for a new task: up to six "User: " / "velmor: "
  // lines before the newest message, oldest first.
  static std::string history(const std::deque<Event>& events);
  // The short form lists and views show (keys sorted).
  nlohmann::json summary() const;
};

// The latest screenshot of a session; kept in memory only.
struct Screen {
  std::string mode;  // "browse" or "desktop"
  std::string mime;
  std::string data;  // standard Base64
  std::uint64_t seq = 0;
};

// Trims white space, then keeps the first `max` characters followed by "…"
// when longer.
std::string clip(std::string_view text, std::size_t max);
// Standard Base64 with padding, no line breaks.
std::string b64(std::string_view bytes);

// "s_" then hexadecimal digits, 8 to 40 bytes in all. Checked before any
// path is built from an id.
bool valid_id(std::string_view id);
// 1 to 64 bytes of ASCII letters, digits, "-", "." and "_", not starting
// with "." and without "..".
bool valid_file_name(std::string_view name);

// ---------------------------------------------------------------------------
// The session file

// The file's bytes: compact JSON, fields in record order, absent optional
// session and task fields as null, episode_id and cost_usd left out when
// absent, floats that are not finite as null. Never fails: text that is
// not valid UTF-8 is written with U+FFFD in place of the bad bytes.
std::string encode_session(const Session& session);
// Reads a session file's text with the defaults of absent fields; unknown
// fields are ignored. Errors (kind Schema) for text that is not one JSON
// object, a missing required field, a wrongly typed value or an invalid id.
// next_seq comes back greater than every stored seq and at least 1.
Result<Session> parse_session(std::string_view text);

// Stateless operations on the sessions directory: "{id}.json" per session,
// and a folder "{id}/" of files its jobs wrote.
struct SessionStore {
  // Writes "{dir}/{id}.json" whole through a temporary sibling unique to the
  // writer, holding the directory's cross-process lock; a reader sees the
  // old file or the new one. The caller holds the hub's session lock.
  // Errors (kind Config): "session dir {dir}: …", "session save {path}: …".
  static Result<void> save(const fs::path& dir, const Session& session);
  // Writes a file into the session folder and returns its path. Errors
  // (kind Config): "bad file name", "session files {folder}: …",
  // "write {path}: …".
  static Result<fs::path> save_text(const fs::path& dir, std::string_view id, std::string_view name,
                                    std::string_view bytes);
  // The path of an existing regular file in the session folder; none for an
  // invalid id or name or a missing file.
  static std::optional<fs::path> file_path(const fs::path& dir, std::string_view id,
                                           std::string_view name);
  // Reads and parses one session file (parse_session, plus the read error).
  static Result<Session> load(const fs::path& file);
};

// ---------------------------------------------------------------------------
// Runners

// Runs one task and returns the operator's report of it. The session shows
// a Done answer as the reply, a Stopped or StepLimit summary as a note
// worded as it is ("Paused. …"), and a NeedsPerson question as what it
// waits for. Called by a session's worker with no lock held; may take
// minutes. Implementations are shared by all workers and must be safe to
// call from several threads at once.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  virtual Result<op::RunReport> run(const std::string& message, const std::string& history,
                                    const op::RunOptions& options) = 0;
};

// Runs tasks with the real operator. Reloads the configuration for every
// task (settings changed in the app apply to the next task), falling back
// to the copy it was built with; the agent's errors are returned unchanged.
class AgentRunner final : public TaskRunner {
 public:
  explicit AgentRunner(Config config) : config_(std::move(config)) {}
  Result<op::RunReport> run(const std::string& message, const std::string& history,
                            const op::RunOptions& options) override;
  // The operator's report in a session's words: the summary of a stop or of
  // the step limit becomes "Paused. {summary}"; the rest is kept as it is.
  static op::RunReport for_session(op::RunReport report);

 private:
  Config config_;
};

// The waits of the demo; tests shorten them.
struct DemoPace {
  std::chrono::milliseconds answer{700};
  std::chrono::milliseconds step{1100};
};

// Plays a fixed eight-step browser script without any model, browser or
// network, so the app can be shown and tried without keys. Never fails.
class DemoRunner final : public TaskRunner {
 public:
  explicit DemoRunner(DemoPace pace = {}) : pace_(pace) {}
  Result<op::RunReport> run(const std::string& message, const std::string& history,
                            const op::RunOptions& options) override;

  // "desktop", "browse" or "ask" for a message.
  static std::string route(std::string_view message);
  // The SVG sketch of a web page shown after script step `step`.
  static std::string screen_svg(std::size_t step, std::string_view text);
  // The address the script opens first.
  static constexpr std::string_view kStartAddress = "https://github.com/octocat/Hello-World";

 private:
  DemoPace pace_;
};

// ---------------------------------------------------------------------------
// The hub

struct HubInner;

// Owns every session of the app server, saves each change, and runs one
// worker thread per session with work. A cheap handle: copies share one
// state. Every operation is thread-safe. Locks, where nested, are taken in
// the order sessions, screens, parked browsers; sessions before the mind's.
class SessionHub {
 public:
  // Loads every "*.json" session file of `sessions_dir`. An unreadable one
  // is skipped with "skipping unreadable session file {path}" on standard
  // error and never rewritten. A session that was running, or idle with
  // work and nothing asked of the person, when the program ended becomes
  // paused with a note; one that waits for the person's answer stays as it
  // was. No worker starts until the person acts.
  SessionHub(fs::path sessions_dir, std::shared_ptr<TaskRunner> runner, std::uint64_t max_steps);

  // Starts a session with a first message and runs it. Errors: Config
  // "message must be 1 to 4000 characters", or the save error (then nothing
  // is kept).
  Result<std::string> create(std::string_view text);
  // A message to a session: the answer to its question, a note folded into
  // the running job, or a new task. Errors: the length error, NotFound
  // "session {id}", a save error (the change is kept in memory).
  Result<void> send(const std::string& id, std::string_view text);
  // Each: NotFound "session {id}" for an unknown id, or a save error.
  Result<void> pause(const std::string& id);
  Result<void> resume(const std::string& id);
  Result<void> stop(const std::string& id);
  // Approves or refuses what the session waits for; nothing when it waits
  // for nothing.
  Result<void> confirm(const std::string& id);
  Result<void> deny(const std::string& id);

  // Every session's summary, newest updated_at first.
  std::vector<nlohmann::json> list() const;
  // The session's summary, waiting state, queue and its events after seq
  // `after`; none for an unknown id.
  std::optional<nlohmann::json> view(const std::string& id, std::uint64_t after) const;
  // A copy of the session's latest screenshot.
  std::optional<Screen> screen(const std::string& id) const;
  // Sums over all sessions: sessions, jobs, chats, actions, cost, tokens.
  nlohmann::json stats() const;
  // Makes sure a worker runs for the session; idempotent.
  void spawn(const std::string& id);

  // Waits until no worker runs; false when `timeout` passed first. For
  // tests and orderly shutdown.
  bool wait_idle(std::chrono::milliseconds timeout) const;

  const fs::path& sessions_dir() const;
  std::uint64_t max_steps() const;

 private:
  friend class SessionObserver;
  friend std::shared_ptr<HubInner> inner_of(const SessionHub& hub);
  explicit SessionHub(std::shared_ptr<HubInner> inner) : inner_(std::move(inner)) {}
  // The worker's body: runs the session's tasks until it has nothing more
  // to run, or is paused or stopped.
  void drive(const std::string& id);
  void worker_loop(const std::string& id);

  std::shared_ptr<HubInner> inner_;
};

// The dollars one job may spend: VELMOR_JOB_BUDGET_USD, 1.0 when unset or
// not a number; none (no cap) when not above 0.
std::optional<double> job_budget_usd();
// A job's report in Markdown: none when the reply is under 500 characters
// and the result lists no sources.
std::optional<std::string> report_markdown(std::string_view task, std::string_view reply,
                                           const std::optional<nlohmann::json>& result);
// A failed run's error in the person's words.
std::string failure_message(const Error& error);

// Writes a running job's progress into its session: actions, notes, the
// location and the latest screenshot; answers should_stop when the session
// was paused or stopped, and hands over messages sent meanwhile. One per
// run; callable from any thread; never fails toward the job.
class SessionObserver final : public op::Observer {
 public:
  SessionObserver(SessionHub hub, std::string session_id);

  void action(const std::string& mode, const std::string& text, const std::string& tool,
              const std::optional<std::string>& detail) override;
  void screen(const std::string& mode, const std::string& mime, const std::string& data) override;
  void note(const std::string& source, const std::string& text) override;
  void location(const std::string& text) override;
  bool should_stop() override;
  std::optional<std::string> take_steer() override;

 private:
  SessionHub hub_;
  std::string session_id_;
  std::mutex coder_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_coder_note_;
};

}  // namespace velmor::session
