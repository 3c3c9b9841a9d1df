// The session hub: loading stored sessions, the person's operations on a
// session, the views, and the one worker per session with work.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <thread>

#include "core/clock.h"
#include "core/console.h"
#include "core/random.h"
#include "core/saturating.h"
#include "core/utf8.h"
#include "session/hub_inner.h"
#include "tools/browser.h"

namespace velmor::session {

namespace {

constexpr std::size_t kMaxMessage = 4000;
constexpr const char* kRestartNote =
    "Paused because velmor closed while this was running. Resume to pick up from the last "
    "checkpoint.";

Result<std::string> checked_message(std::string_view text) {
  std::string_view trimmed = core::trim(text);
  if (trimmed.empty() || core::char_count(trimmed) > kMaxMessage)
    return fail(Error::config("message must be 1 to 4000 characters"));
  return std::string(trimmed);
}

Error unknown(const std::string& id) { return Error::not_found("session " + id); }

std::string title_of(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return clip(line, 60);
}

std::string new_id() {
  std::string hex;
  for (char c : core::uuid_v4())
    if (c != '-') hex += c;
  return "s_" + hex.substr(0, 16);
}

Event user_event(const std::string& text) {
  Event e;
  e.kind = "user";
  e.text = text;
  return e;
}

nlohmann::json finite_or_null(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

nlohmann::json event_json(const Event& e) {
  nlohmann::json out = {{"seq", e.seq},   {"at", e.at},     {"kind", e.kind},    {"mode", e.mode},
                        {"tool", e.tool}, {"text", e.text}, {"detail", e.detail}};
  if (e.episode_id) out["episode_id"] = *e.episode_id;
  if (e.cost_usd) out["cost_usd"] = finite_or_null(*e.cost_usd);
  return out;
}

// A writer killed between its write and its rename leaves its temporary
// ("{id}.json.tmp.{pid}.{random}") behind; once that process is gone
// nobody will rename it.
void remove_dead_temporaries(const fs::path& dir) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto mark = name.find(".json.tmp.");
    if (mark == std::string::npos) continue;
    const std::string rest = name.substr(mark + 10);
    const auto dot = rest.find('.');
    if (dot == 0 || dot == std::string::npos) continue;
    long pid = 0;
    try {
      pid = std::stol(rest.substr(0, dot));
    } catch (...) {
      continue;
    }
    if (pid <= 0) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace

std::shared_ptr<HubInner> inner_of(const SessionHub& hub) { return hub.inner_; }

SessionHub::SessionHub(fs::path sessions_dir, std::shared_ptr<TaskRunner> runner,
                       std::uint64_t max_steps)
    : inner_(std::make_shared<HubInner>()) {
  inner_->sessions_dir = std::move(sessions_dir);
  inner_->runner = std::move(runner);
  inner_->max_steps = max_steps;

  const fs::path& dir = inner_->sessions_dir;
  remove_dead_temporaries(dir);
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    if (it->path().extension() == ".json") files.push_back(it->path());
  std::sort(files.begin(), files.end());

  std::lock_guard lock(inner_->sessions_mutex);
  for (const fs::path& file : files) {
    auto loaded = SessionStore::load(file);
    if (!loaded) {
      core::print_err("skipping unreadable session file " + file.string() + "\n");
      continue;
    }
    Session& s = *loaded;
    // A session idle with work was about to start it when velmor closed;
    // left idle, nothing would ever run it (resume acts on paused ones).
    // One that waits for the person was not interrupted: it stays as it
    // was, so the answer runs at once, with the queued work after it.
    const bool had_work = s.current || !s.queue.empty();
    const bool waits = s.waiting.has_value();
    if (s.status == Status::Running || (s.status == Status::Idle && had_work && !waits)) {
      s.status = Status::Paused;
      s.note(kRestartNote);
      (void)inner_->save_locked(s);
    }
    std::string id = s.id;
    inner_->sessions.insert_or_assign(std::move(id), std::move(s));
  }
}

const fs::path& SessionHub::sessions_dir() const { return inner_->sessions_dir; }
std::uint64_t SessionHub::max_steps() const { return inner_->max_steps; }

Result<std::string> SessionHub::create(std::string_view text) {
  const std::string message = VELMOR_TRY(checked_message(text));
  Session s;
  s.title = title_of(message);
  s.status = Status::Idle;
  s.created_at = core::rfc3339_now();
  s.updated_at = s.created_at;
  s.next_seq = 1;  // a view "after 0" returns every event
  Task task;
  task.text = message;
  task.started_seq = s.push(user_event(message));
  s.queue.push_back(std::move(task));

  std::string id;
  {
    std::lock_guard lock(inner_->sessions_mutex);
    do s.id = new_id();
    while (inner_->sessions.contains(s.id));
    VELMOR_TRY(inner_->save_locked(s));
    id = s.id;
    inner_->sessions.emplace(id, std::move(s));
  }
  spawn(id);
  return id;
}

Result<void> SessionHub::send(const std::string& id, std::string_view text) {
  const std::string message = VELMOR_TRY(checked_message(text));
  bool start = false;
  {
    std::lock_guard lock(inner_->sessions_mutex);
    auto it = inner_->sessions.find(id);
    if (it == inner_->sessions.end()) return fail(unknown(id));
    Session& s = it->second;
    const std::uint64_t seq = s.push(user_event(message));

    bool answered = false;
    if (s.waiting && s.waiting->kind == WaitKind::Question) {
      std::optional<Task> waiting = std::move(std::exchange(s.waiting, std::nullopt)->task);
      // Without a waiting task the message is an ordinary one below, rather
      // than being dropped.
      if (waiting) {
        std::string question;
        for (auto e = s.events.rbegin(); e != s.events.rend(); ++e)
          if (e->kind == "reply") {
            question = clip(e->text, 300);
            break;
          }
        waiting->resume_note += "\n\nYou asked: \"" + question + "\"\nThe person answered: \"" +
                                clip(message, 500) + "\"\nContinue the job with that.";
        waiting->started_seq = seq;
        s.queue.push_front(std::move(*waiting));
        answered = true;
      }
    }
    if (!answered) {
      if (s.status == Status::Running) {
        s.steer.push_back(message);
        s.note("Noted. velmor will fold that into the running job.");
        return inner_->save_locked(s);
      }
      Task task;
      task.text = message;
      task.started_seq = seq;
      s.queue.push_back(std::move(task));
    }
    if (s.status == Status::Paused)
      s.note("Queued. Resume to run it.");
    else if (s.status != Status::Running)
      s.status = Status::Idle;
    VELMOR_TRY(inner_->save_locked(s));
    start = s.status != Status::Paused;
  }
  if (start) spawn(id);
  return {};
}

Result<void> SessionHub::pause(const std::string& id) {
  std::lock_guard lock(inner_->sessions_mutex);
  auto it = inner_->sessions.find(id);
  if (it == inner_->sessions.end()) return fail(unknown(id));
  Session& s = it->second;
  if (s.status != Status::Idle && s.status != Status::Running) return {};
  const bool was_running = s.status == Status::Running;
  s.status = Status::Paused;
  s.note(was_running ? "Pausing after the current step." : "Paused.");
  return inner_->save_locked(s);
}

Result<void> SessionHub::resume(const std::string& id) {
  {
    std::lock_guard lock(inner_->sessions_mutex);
    auto it = inner_->sessions.find(id);
    if (it == inner_->sessions.end()) return fail(unknown(id));
    Session& s = it->second;
    if (s.status != Status::Paused) return {};
    s.status = Status::Idle;
    if (!s.current) {
      s.note("Resumed.");
    } else {
      s.current->resume_note = Session::resume_note(s.events, s.current->started_seq);
      s.note("Resumed from the last checkpoint.");
    }
    VELMOR_TRY(inner_->save_locked(s));
  }
  spawn(id);
  return {};
}

Result<void> SessionHub::stop(const std::string& id) {
  Result<void> saved;
  {
    std::lock_guard lock(inner_->sessions_mutex);
    auto it = inner_->sessions.find(id);
    if (it == inner_->sessions.end()) return fail(unknown(id));
    Session& s = it->second;
    const bool was_running = s.status == Status::Running;
    s.status = Status::Stopped;
    s.queue.clear();
    s.steer.clear();
    s.waiting.reset();
    if (was_running) {
      // The worker finishes the step, then clears the task itself.
      s.stop_requested = true;
      s.note("Stopping after the current step.");
    } else {
      s.current.reset();
      s.mode.reset();
      s.note("Stopped.");
    }
    saved = inner_->save_locked(s);
  }
  // Closing a browser can take seconds: not under the session lock.
  tools::drop_parked_browser(id);
  return saved;
}

std::vector<nlohmann::json> SessionHub::list() const {
  std::vector<std::pair<std::string, nlohmann::json>> rows;
  {
    std::lock_guard lock(inner_->sessions_mutex);
    for (const auto& [id, s] : inner_->sessions) rows.emplace_back(s.updated_at, s.summary());
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<nlohmann::json> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(std::move(row.second));
  return out;
}

std::optional<nlohmann::json> SessionHub::view(const std::string& id, std::uint64_t after) const {
  std::lock_guard lock(inner_->sessions_mutex);
  auto it = inner_->sessions.find(id);
  if (it == inner_->sessions.end()) return std::nullopt;
  const Session& s = it->second;

  nlohmann::json screen_seq = nullptr;
  {
    std::lock_guard screens(inner_->screens_mutex);
    if (auto sc = inner_->screens.find(id); sc != inner_->screens.end()) screen_seq = sc->second.seq;
  }
  nlohmann::json queue = nlohmann::json::array();
  for (const Task& t : s.queue) queue.push_back(t.text);
  nlohmann::json events = nlohmann::json::array();
  // Events are in increasing seq: find the first new one from the end.
  auto first = std::partition_point(s.events.begin(), s.events.end(),
                                    [&](const Event& e) { return e.seq <= after; });
  for (auto e = first; e != s.events.end(); ++e) events.push_back(event_json(*e));

  auto text_or_null = [](const std::optional<Task>& t) {
    return t ? nlohmann::json(t->text) : nlohmann::json(nullptr);
  };
  return nlohmann::json{
      {"ok", true},
      {"session", s.summary()},
      {"location", s.location ? nlohmann::json(*s.location) : nlohmann::json(nullptr)},
      {"pending_confirm", s.waiting ? text_or_null(s.waiting->task) : nlohmann::json(nullptr)},
      {"current", text_or_null(s.current)},
      {"queue", std::move(queue)},
      {"input_tokens", s.input_tokens},
      {"cached_tokens", s.cached_tokens},
      {"output_tokens", s.output_tokens},
      {"screen_seq", std::move(screen_seq)},
      {"events", std::move(events)},
      {"last_seq", s.next_seq > 0 ? s.next_seq - 1 : 0},
  };
}

std::optional<Screen> SessionHub::screen(const std::string& id) const {
  std::lock_guard lock(inner_->screens_mutex);
  auto it = inner_->screens.find(id);
  if (it == inner_->screens.end()) return std::nullopt;
  return it->second;
}

nlohmann::json SessionHub::stats() const {
  std::lock_guard lock(inner_->sessions_mutex);
  std::uint64_t jobs = 0, chats = 0, actions = 0, input = 0;
  double cost = 0;
  op::TokenSplit split;
  for (const auto& [id, s] : inner_->sessions) {
    for (const Event& e : s.events)
      if (e.kind == "reply") ++(e.mode == "chat" ? chats : jobs);
    actions += s.actions;
    cost += s.cost_usd;
    input = core::saturating_add(input, s.input_tokens);
    split += s.split;
  }
  return {{"sessions", inner_->sessions.size()},
          {"jobs", jobs},
          {"chats", chats},
          {"actions", actions},
          {"cost_usd", finite_or_null(cost)},
          {"input_tokens", input},
          {"split", split.to_json()}};
}

void SessionHub::spawn(const std::string& id) {
  {
    std::lock_guard lock(inner_->workers_mutex);
    auto [it, added] = inner_->workers.try_emplace(id, false);
    if (!added) {
      it->second = true;  // the running worker looks at the queue once more
      return;
    }
  }
  try {
    std::thread([hub = *this, id]() mutable { hub.worker_loop(id); }).detach();
  } catch (const std::exception& e) {
    core::print_err("session worker " + id + ": " + e.what() + "\n");
    std::lock_guard lock(inner_->workers_mutex);
    inner_->workers.erase(id);
    inner_->workers_done.notify_all();
  }
}

void SessionHub::worker_loop(const std::string& id) {
  for (;;) {
    try {
      drive(id);
    } catch (const std::exception& e) {
      core::print_err("session worker " + id + ": " + e.what() + "\n");
    } catch (...) {
      core::print_err("session worker " + id + ": unknown failure\n");
    }
    // Deciding to end and leaving `workers` happen under one lock, so a
    // task queued after the worker's last look is never left without one.
    std::lock_guard lock(inner_->workers_mutex);
    auto it = inner_->workers.find(id);
    if (it != inner_->workers.end() && it->second) {
      it->second = false;
      continue;
    }
    inner_->workers.erase(id);
    inner_->workers_done.notify_all();
    return;
  }
}

bool SessionHub::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(inner_->workers_mutex);
  return inner_->workers_done.wait_for(lock, timeout, [&] { return inner_->workers.empty(); });
}

}  // namespace velmor::session
