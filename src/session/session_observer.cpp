// The observer a session's running job reports through.
#include <algorithm>
#include <array>

#include "core/utf8.h"
#include "session/hub_inner.h"

namespace velmor::session {

namespace {

using Clock = std::chrono::steady_clock;

// A chatty coding agent's progress lines would flood the log and its saves;
// lines that say something happened are always kept.
bool important_coder_note(std::string_view text) {
  // Words are matched as substrings of the lowercased text, so "Added 2 files" matches "added",
  // and "tests" or "errors" match too.
  static constexpr std::array<std::string_view, 12> kWords = {
      "error", "failed", "commit", "passed", "test",    "added",
      "changed", "wrote", "edited", "created", "done", "finished"};
  const std::string lower = core::to_lower(text);
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

// A coder note that is not important and arrives within this time of the last kept coder note is
// dropped.
constexpr std::chrono::seconds kCoderQuiet{3};

}  // namespace

// Every method looks the session up by id on each call, so once the session leaves the hub,
// reports are ignored.
SessionObserver::SessionObserver(SessionHub hub, std::string session_id)
    : hub_(std::move(hub)), session_id_(std::move(session_id)) {}

// The event is clipped (text 300, detail 200) and pushed under sessions_mutex, then saved. A
// failed save is ignored, and the event stays in memory.
void SessionObserver::action(const std::string& mode, const std::string& text,
                             const std::string& tool, const std::optional<std::string>& detail) {
  HubInner& hub = *hub_.inner_;
  std::lock_guard lock(hub.sessions_mutex);
  auto it = hub.sessions.find(session_id_);
  if (it == hub.sessions.end()) return;
  Session& s = it->second;
  ++s.checkpoint;
  ++s.actions;
  Event e;
  e.kind = "action";
  e.mode = mode;
  e.tool = tool;
  e.text = clip(text, 300);
  e.detail = clip(detail.value_or(""), 200);
  s.push(std::move(e));
  (void)hub.save_locked(s);
}

// A screen is not an event and is never saved. Only the latest one per session is kept. Its seq
// comes from a separate lock, so taking it never waits on sessions_mutex.
void SessionObserver::screen(const std::string& mode, const std::string& mime,
                             const std::string& data) {
  HubInner& hub = *hub_.inner_;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(hub.screen_seq_mutex);
    seq = ++hub.screen_seq;
  }
  std::lock_guard lock(hub.screens_mutex);
  hub.screens.insert_or_assign(session_id_, Screen{mode, mime, data, seq});
}

// The throttle runs under the observer's own lock before the hub lock is taken. For example, notes
// at 0s, 1s ("reading"), 2s ("test failed") and 4s are kept, dropped, kept and dropped.
void SessionObserver::note(const std::string& source, const std::string& text) {
  if (source == "coder") {
    std::lock_guard lock(coder_mutex_);
    const auto now = Clock::now();
    if (!important_coder_note(text) && last_coder_note_ && now - *last_coder_note_ < kCoderQuiet)
      return;
    last_coder_note_ = now;
  }
  HubInner& hub = *hub_.inner_;
  std::lock_guard lock(hub.sessions_mutex);
  auto it = hub.sessions.find(session_id_);
  if (it == hub.sessions.end()) return;
  Event e;
  e.kind = "note";
  e.mode = "browse";
  e.tool = source;
  e.text = clip(text, 300);
  it->second.push(std::move(e));
  (void)hub.save_locked(it->second);
}

// This is not saved here, so a crash before the next save loses it.
void SessionObserver::location(const std::string& text) {
  HubInner& hub = *hub_.inner_;
  std::lock_guard lock(hub.sessions_mutex);
  auto it = hub.sessions.find(session_id_);
  if (it == hub.sessions.end()) return;
  it->second.location = clip(text, 500);  // written by the next save
}

// A session that has left the hub also counts as a stop.
bool SessionObserver::should_stop() {
  HubInner& hub = *hub_.inner_;
  std::lock_guard lock(hub.sessions_mutex);
  auto it = hub.sessions.find(session_id_);
  if (it == hub.sessions.end()) return true;
  const Session& s = it->second;
  return s.stop_requested || s.status == Status::Paused || s.status == Status::Stopped;
}

// Every queued steer text is joined with newlines, so ["a","b"] becomes "a\nb". The list is then
// cleared, a note is recorded and the session saved, all under one lock.
std::optional<std::string> SessionObserver::take_steer() {
  HubInner& hub = *hub_.inner_;
  std::lock_guard lock(hub.sessions_mutex);
  auto it = hub.sessions.find(session_id_);
  if (it == hub.sessions.end() || it->second.steer.empty()) return std::nullopt;
  Session& s = it->second;
  std::string joined;
  for (const std::string& text : s.steer) {
    if (!joined.empty()) joined += "\n";
    joined += text;
  }
  s.steer.clear();
  s.note("Folded your note into the running job.");
  (void)hub.save_locked(s);
  return joined;
}

}  // namespace velmor::session
