// The small operations on a session record every part of the subsystem uses.
#include <algorithm>
#include <cmath>

#include "core/clock.h"
#include "core/encoding.h"
#include "core/utf8.h"
#include "session/session.h"

namespace velmor::session {

namespace {

nlohmann::json finite_or_null(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

std::string_view status_name(Status status) {
  switch (status) {
    case Status::Idle: return "idle";
    case Status::Running: return "running";
    case Status::Paused: return "paused";
    case Status::Stopped: return "stopped";
  }
  return "idle";
}

std::optional<Status> status_from_name(std::string_view name) {
  for (Status s : {Status::Idle, Status::Running, Status::Paused, Status::Stopped})
    if (status_name(s) == name) return s;
  return std::nullopt;
}

std::string_view wait_kind_name(WaitKind kind) {
  switch (kind) {
    case WaitKind::Question: return "question";
    case WaitKind::Action: return "action";
    case WaitKind::Login: return "login";
    case WaitKind::Desktop: return "desktop";
    case WaitKind::Budget: return "budget";
  }
  return "question";
}

WaitKind wait_kind_from_name(std::string_view name) {
  for (WaitKind k : {WaitKind::Action, WaitKind::Login, WaitKind::Desktop, WaitKind::Budget})
    if (wait_kind_name(k) == name) return k;
  return WaitKind::Question;
}

std::string clip(std::string_view text, std::size_t max) {
  std::string_view trimmed = core::trim(text);
  if (core::char_count(trimmed) <= max) return std::string(trimmed);
  return std::string(core::prefix_chars(trimmed, max)) + "\u2026";
}

std::string b64(std::string_view bytes) { return core::base64_encode(bytes); }

bool valid_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 40 || !id.starts_with("s_")) return false;
  return std::all_of(id.begin() + 2, id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool valid_file_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           c == '-' || c == '.' || c == '_';
  });
}

std::uint64_t Session::push(Event event) {
  event.seq = next_seq++;
  if (event.at.empty()) event.at = core::rfc3339_now();
  const std::uint64_t seq = event.seq;
  events.push_back(std::move(event));
  while (events.size() > kMaxEvents) events.pop_front();
  updated_at = core::rfc3339_now();
  return seq;
}

std::uint64_t Session::note(std::string text) {
  Event event;
  event.kind = "status";
  event.text = std::move(text);
  return push(std::move(event));
}

std::string Session::resume_note(const std::deque<Event>& events, std::uint64_t from_seq) {
  std::vector<std::string> lines;
  for (const Event& e : events) {
    if (e.seq < from_seq || e.kind != "action" || e.tool == "done") continue;
    std::string detail = clip(e.detail, 120);
    lines.push_back(detail.empty() ? "- " + e.tool : "- " + e.tool + " " + detail);
  }
  if (lines.empty()) return "";
  const std::size_t first = lines.size() > 15 ? lines.size() - 15 : 0;
  std::string out = "You were paused partway through this task. Steps already taken:\n";
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += "\n";
    out += lines[i];
  }
  out += "\nContinue from where that leaves off. Do not redo finished steps.";
  return out;
}

std::string Session::history(const std::deque<Event>& events) {
  // Newest first; the newest message is normally the task itself.
  std::vector<const Event*> talk;
  for (auto it = events.rbegin(); it != events.rend() && talk.size() < 7; ++it)
    if (it->kind == "user" || it->kind == "reply") talk.push_back(&*it);
  if (talk.empty()) return "";
  talk.erase(talk.begin());

  std::vector<std::string> lines;
  for (std::size_t n = 0; n < talk.size(); ++n) {
    const Event& e = *talk[n];
    if (e.kind == "user")
      lines.push_back("User: " + clip(e.text, 400));
    else
      lines.push_back("velmor: " + clip(e.text, n == 0 ? 3000 : 400));
  }
  std::string out;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!out.empty()) out += "\n";
    out += *it;
  }
  return out;
}

nlohmann::json Session::summary() const {
  std::uint64_t active = active_ms;
  if (running_since) {
    auto ran = std::chrono::steady_clock::now() - *running_since;
    active += static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(ran).count()));
  }
  nlohmann::json question = nullptr;
  if (waiting) question = waiting->question.value_or(waiting->text);
  return {
      {"id", id},
      {"title", title},
      {"status", status_name(status)},
      {"created_at", created_at},
      {"updated_at", updated_at},
      {"active_ms", active},
      {"checkpoint", checkpoint},
      {"actions", actions},
      {"input_tokens", input_tokens},
      {"cached_tokens", cached_tokens},
      {"output_tokens", output_tokens},
      {"cost_usd", finite_or_null(cost_usd)},
      {"split", split.to_json()},
      {"queue", queue.size()},
      {"mode", text_or_null(mode)},
      {"needs_confirm", waiting.has_value()},
      {"confirm_kind", waiting ? wait_kind_name(waiting->kind) : std::string_view()},
      {"question", std::move(question)},
      {"current", current ? nlohmann::json(current->text) : nlohmann::json(nullptr)},
      {"desktop_allowed", desktop_allowed},
  };
}

}  // namespace velmor::session
