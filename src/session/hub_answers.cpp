// The person's answer to what a session waits for: approving (confirm) or
// refusing (deny) an action, a sign-in, the desktop or more budget.
#include "session/hub_inner.h"
#include "tools/browser.h"

namespace velmor::session {

namespace {

std::string refusal_reply(WaitKind kind) {
  switch (kind) {
    case WaitKind::Desktop:
      return "Okay, I will stay in the browser. Tell me if you want me to try another way.";
    case WaitKind::Login:
      return "Okay, I will leave that site. Connect your Chrome in Settings if you want me to work "
             "where you are signed in.";
    case WaitKind::Budget:
      return "Okay, I stopped there. Everything done so far is saved; send the job again to "
             "continue.";
    case WaitKind::Question:
    case WaitKind::Action: break;
  }
  return "Okay, I did not do that. Tell me what you would like instead.";
}

}  // namespace

Result<void> SessionHub::confirm(const std::string& id) {
  bool drop_browser = false;
  Result<void> saved;
  {
    std::lock_guard lock(inner_->sessions_mutex);
    auto it = inner_->sessions.find(id);
    if (it == inner_->sessions.end()) return fail(Error::not_found("session " + id));
    Session& s = it->second;
    if (!s.waiting) return {};
    Waiting w = std::move(*std::exchange(s.waiting, std::nullopt));
    Task task = w.task.value_or(Task{.text = w.text});

    std::uint64_t note_seq = 0;
    if (w.kind == WaitKind::Budget) {
      task.budget_extra += job_budget_usd().value_or(1.0);
      note_seq = s.note("Okay. velmor will keep going and check again at the next cap.");
    } else if (w.kind == WaitKind::Desktop) {
      s.desktop_allowed = true;
      note_seq = s.note("Allowed. velmor can use the pointer and keyboard in this session.");
    } else if (w.kind == WaitKind::Login) {
      note_seq = s.note("Thanks. velmor is carrying on in the same browser.");
      auto parked = tools::peek_parked_browser(id);
      if (parked && parked->own_chrome) {
        task.resume_note +=
            "\n\nThe person says they have signed in now, in this same browser. Take a "
            "browser_snapshot to see the page as it is, then continue the job. Do not ask them to "
            "sign in again.";
      } else {
        // The built-in browser is not where the person signed in.
        drop_browser = true;
        std::string where;
        if (parked && parked->url && !parked->url->empty()) where = " (" + *parked->url + ")";
        task.resume_note +=
            "\n\nThe person says they have signed in to that site in their own browser. Open it "
            "again" +
            where + " and continue the job; if it still asks to sign in, call request_login once more.";
      }
    } else {
      note_seq = s.note("Approved. velmor will do that next.");
      if (w.kind == WaitKind::Action) {
        task.approved = w.action;
        task.confirmed = true;
        task.resume_note += "\n\nThe person approved the action you stopped at. Do it now, then continue.";
      }
    }
    task.continuation = true;
    if (w.kind != WaitKind::Action) task.confirmed = false;
    if (task.started_seq == 0) task.started_seq = note_seq;
    s.queue.push_front(std::move(task));
    if (s.status == Status::Stopped) s.status = Status::Idle;
    saved = inner_->save_locked(s);
  }
  if (drop_browser) tools::drop_parked_browser(id);
  if (!saved) return saved;
  spawn(id);
  return {};
}

Result<void> SessionHub::deny(const std::string& id) {
  bool start = false;
  Result<void> saved;
  {
    std::lock_guard lock(inner_->sessions_mutex);
    auto it = inner_->sessions.find(id);
    if (it == inner_->sessions.end()) return fail(Error::not_found("session " + id));
    Session& s = it->second;
    if (!s.waiting) return {};
    Waiting w = std::move(*std::exchange(s.waiting, std::nullopt));

    if (w.kind == WaitKind::Login && w.task) {
      // The job goes on without the site.
      Task task = std::move(*w.task);
      task.resume_note +=
          "\n\nThe person will not sign in to that site. Do not go back to it or ask again. Finish "
          "what you can without it (another source, a public page), and in your answer say plainly "
          "what needed the sign-in and was left out.";
      task.approved.reset();
      task.confirmed = false;
      task.continuation = true;
      const std::uint64_t seq = s.note("Okay. velmor will finish what it can without that site.");
      if (task.started_seq == 0) task.started_seq = seq;
      s.queue.push_front(std::move(task));
      if (s.status == Status::Stopped) s.status = Status::Idle;
      start = true;
    } else {
      Event reply;
      reply.kind = "reply";
      reply.mode = "chat";
      reply.text = refusal_reply(w.kind);
      s.push(std::move(reply));
    }
    saved = inner_->save_locked(s);
  }
  tools::drop_parked_browser(id);
  if (!saved) return saved;
  if (start) spawn(id);
  return {};
}

}  // namespace velmor::session
