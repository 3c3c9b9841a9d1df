// The job driver: the body of a session's worker. It runs the session's
// tasks one after another and writes what each run produced into the
// session.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/console.h"
#include "core/encoding.h"
#include "core/environment.h"
#include "core/saturating.h"
#include "core/utf8.h"
#include "mind/mind.h"
#include "model/model.h"
#include "session/hub_inner.h"
#include "tools/browser.h"

namespace velmor::session {

namespace {

using Clock = std::chrono::steady_clock;

// The model the configuration names for a provider.
std::string model_of(const Config& config, model::Provider provider) {
  switch (provider) {
    case model::Provider::ChatGpt: return config.chatgpt_model;
    case model::Provider::OpenAi: return config.openai_model;
    case model::Provider::Xai: return config.xai_model;
    case model::Provider::Anthropic: return config.anthropic_model;
    case model::Provider::Compatible: return config.llm_model;
  }
  return "";
}

// Dollars for a run's tokens at the configured model's list price; the xAI
// row when no model can be picked.
double run_cost(const model::TokenUse& tokens) {
  const auto context = tokens.input_tokens > 199'999 ? model::ContextLength::Long
                                                     : model::ContextLength::Normal;
  model::PriceRow row = model::price_per_million(model::Provider::Xai, "", context);
  if (auto config = Config::from_env())
    if (auto provider = model::pick_provider(*config))
      row = model::price_per_million(*provider, model_of(*config, *provider), context);
  return model::cost(tokens, row);
}

Result<op::RunReport> run_guarded(TaskRunner& runner, const std::string& message,
                              const std::string& history, const op::RunOptions& options) {
  try {
    return runner.run(message, history, options);
  } catch (const std::exception& e) {
    return fail(Error::other(std::string("task runner failed: ") + e.what()));
  } catch (...) {
    return fail(Error::other("task runner failed"));
  }
}

std::string extension_of(const std::string& mime) {
  if (mime.find("svg") != std::string::npos) return "svg";
  if (mime.find("jpeg") != std::string::npos) return "jpg";
  return "png";
}

// What a finished run leaves besides its events; filled under the session
// lock, acted on after it.
struct Aftermath {
  bool drop_browser = false;
};

void record_failure(Session& s, const Error& error) {
  s.current.reset();
  core::print_err("task error: " + error.long_form() + "\n");
  Event e;
  e.kind = "error";
  e.mode = "chat";
  e.text = failure_message(error);
  s.push(std::move(e));
}

void record_done(HubInner& hub, Session& s, const Task& task, const op::RunReport& out,
                 const std::string& answer, double cost) {
  s.current.reset();
  nlohmann::json attachments = nlohmann::json::object();
  if (out.result) attachments["result"] = *out.result;
  if (out.recalled) attachments["recalled"] = *out.recalled;
  if (out.split.steps != 0) attachments["split"] = out.split.to_json();
  const std::string number = std::to_string(s.next_seq);  // the reply's seq

  const bool learns = out.mode != "chat" && !out.stopped_early;
  if (learns) {
    std::optional<std::string> report_name;
    if (auto report = report_markdown(task.text, answer, out.result)) {
      const std::string name = "report-" + number + ".md";
      if (SessionStore::save_text(hub.sessions_dir, s.id, name, *report)) {
        attachments["report"] = name;
        report_name = name;
      }
    }
    mind::FinishedJob job;
    job.session = s.id;
    job.title = s.title.empty() ? task.text : s.title;
    job.mode = out.mode;
    job.result = answer;
    job.report = report_name;
    (void)mind::Mind::open_default().journal_append(job);
  }
  if (out.procedure && !out.stopped_early) {
    const std::uint64_t steps = s.actions > task.started_actions ? s.actions - task.started_actions : 0;
    const double usd = std::max(s.cost_usd - task.started_cost, 0.0);
    auto improvement = mind::Mind::open_default().record_run(*out.procedure, steps, s.id, usd);
    if (improvement && *improvement) {
      nlohmann::json j;
      to_json(j, **improvement);
      attachments["improvement"] = std::move(j);
    }
  }

  std::optional<tools::Image> shot = out.final_screen;
  if (!shot) {
    std::lock_guard screens(hub.screens_mutex);
    if (auto it = hub.screens.find(s.id); it != hub.screens.end())
      shot = tools::Image{it->second.mime, it->second.data};
  }
  if (shot)
    if (auto bytes = core::base64_decode(shot->data)) {
      const std::string name = "final-" + number + "." + extension_of(shot->mime);
      if (SessionStore::save_text(hub.sessions_dir, s.id, name, *bytes))
        attachments["screenshot"] = name;
    }

  Event reply;
  reply.kind = "reply";
  reply.mode = out.mode;
  reply.text = answer;
  if (!attachments.empty()) reply.detail = attachments.dump();
  reply.episode_id = out.episode_id;
  reply.cost_usd = cost;
  s.push(std::move(reply));
  for (const std::string& fact : out.remembered) {
    Event memory;
    memory.kind = "memory";
    memory.mode = out.mode;
    memory.text = clip(fact, 300);
    s.push(std::move(memory));
  }
  ++s.checkpoint;
  Event checkpoint;
  checkpoint.kind = "checkpoint";
  checkpoint.text = "Checkpoint " + std::to_string(s.checkpoint) + " saved.";
  s.push(std::move(checkpoint));
}

void record_stopped(Session& s, const std::string& summary, Aftermath& after) {
  if (s.status == Status::Stopped || s.stop_requested) {
    s.current.reset();
    after.drop_browser = true;
    // A message sent after the stop has made the session idle again; it
    // runs next, so "nothing else" would not be true.
    s.note(s.status == Status::Stopped ? "Stopped. Nothing else will run." : "Stopped.");
    return;
  }
  // The runner's summary says why the job paused (the step limit, or where
  // it was); without it the person sees only the checkpoint.
  if (!core::trim(summary).empty()) s.note(summary);
  s.status = Status::Paused;
  ++s.checkpoint;
  Event e;
  e.kind = "checkpoint";
  e.text = "Paused at checkpoint " + std::to_string(s.checkpoint) + ". Resume to continue.";
  s.push(std::move(e));
}

void record_pending(Session& s, const Task& task, const op::RunReport& out,
                    const op::NeedsPerson& pending) {
  std::string note = Session::resume_note(s.events, task.started_seq);
  if (!task.resume_note.empty())
    note = note.empty() ? task.resume_note : task.resume_note + "\n\nSince then:\n" + note;
  s.current.reset();
  Task waiting = task;
  waiting.resume_note = std::move(note);
  waiting.approved.reset();
  waiting.confirmed = false;
  waiting.started_seq = s.next_seq;
  s.waiting = Waiting{.kind = wait_kind_from_name(pending.kind),
                      .text = task.text,
                      .task = std::move(waiting),
                      .question = pending.question,
                      .action = out.pending_action};
  Event e;
  e.kind = s.waiting->kind == WaitKind::Question ? "reply" : "confirm";
  e.mode = out.mode;
  e.text = pending.question;
  s.push(std::move(e));
}

void record_output(HubInner& hub, Session& s, const Task& task, const op::RunReport& out,
                   double cost, Aftermath& after) {
  s.cost_usd += cost;
  s.input_tokens = core::saturating_add(s.input_tokens, out.tokens.input_tokens);
  s.cached_tokens = core::saturating_add(s.cached_tokens, out.tokens.cached_tokens);
  s.output_tokens = core::saturating_add(s.output_tokens, out.tokens.output_tokens);
  s.mode = out.mode;
  if (out.split.steps != 0) s.split += out.split;

  if (const auto* done = std::get_if<op::Done>(&out.outcome))
    record_done(hub, s, task, out, done->answer, cost);
  else if (const auto* stopped = std::get_if<op::Stopped>(&out.outcome))
    record_stopped(s, stopped->summary, after);
  else if (const auto* limit = std::get_if<op::StepLimit>(&out.outcome))
    record_stopped(s, limit->summary, after);
  else
    record_pending(s, task, out, std::get<op::NeedsPerson>(out.outcome));
}

}  // namespace

std::optional<double> job_budget_usd() {
  double budget = 1.0;
  if (auto raw = core::get_env("VELMOR_JOB_BUDGET_USD")) {
    const std::string text(core::trim(*raw));
    char* end = nullptr;
    const double parsed = text.empty() ? 0 : std::strtod(text.c_str(), &end);
    if (!text.empty() && end == text.c_str() + text.size() && !std::isnan(parsed)) budget = parsed;
  }
  if (budget > 0) return budget;
  return std::nullopt;
}

std::string failure_message(const Error& error) {
  const std::string text = error.long_form();
  const std::string lower = core::to_lower(text);
  auto any = [&](std::initializer_list<std::string_view> phrases) {
    return std::any_of(phrases.begin(), phrases.end(),
                       [&](std::string_view p) { return lower.find(p) != std::string::npos; });
  };
  if (any({"sign-in has expired", "invalid_grant"}))
    return "Your ChatGPT sign-in has expired. Open Settings and choose Continue with ChatGPT again.";
  if (any({"not signed in with chatgpt", "no model configured"}))
    return "I need a model first. Open Settings and sign in with ChatGPT or paste a key.";
  if (any({"npx", "playwright"}))
    return "I could not start the browser helper. Install Node (https://nodejs.org) and try again.";
  if (any({"computer server", "cua"}))
    return "The desktop helper is not running, so I stayed in the browser. Start it to let me use "
           "Mac apps.";
  if (any({"401", "invalid_api_key", "unauthorized"}))
    return "The model refused the key or sign-in. Check Settings.";
  if (any({"429", "rate limit", "quota"}))
    return "The model is rate-limited right now. Try again in a minute.";
  return "Something went wrong: " + clip(text, 200);
}

void SessionHub::drive(const std::string& id) {
  HubInner& hub = *inner_;
  for (;;) {
    Task task;
    std::string history;
    bool desktop_allowed = false;
    double spent = 0;
    {
      std::lock_guard lock(hub.sessions_mutex);
      auto it = hub.sessions.find(id);
      if (it == hub.sessions.end()) return;
      Session& s = it->second;
      if (s.status == Status::Paused || s.status == Status::Stopped) return;
      if (!s.current && s.queue.empty()) {
        s.status = Status::Idle;
        s.mode.reset();
        (void)hub.save_locked(s);
        return;
      }
      if (!s.current) {
        task = std::move(s.queue.front());
        s.queue.pop_front();
      } else {
        task = *s.current;  // interrupted by a pause or a restart
      }
      // The task's own spending is measured from its first start.
      if (task.started_actions == 0 && task.started_cost == 0 && task.resume_note.empty()) {
        task.started_actions = s.actions;
        task.started_cost = s.cost_usd;
      }
      s.current = task;
      s.stop_requested = false;
      s.status = Status::Running;
      s.mode = "working";
      s.running_since = Clock::now();
      (void)hub.save_locked(s);
      history = Session::history(s.events);
      desktop_allowed = s.desktop_allowed;
      spent = std::max(s.cost_usd - task.started_cost, 0.0);
    }

    op::RunOptions options;
    options.max_steps = hub.max_steps;
    // A task that spent part of its budget before a pause gets the rest.
    if (auto budget = job_budget_usd())
      options.budget_usd = std::max(0.05, *budget + task.budget_extra - spent);
    options.observer = std::make_shared<SessionObserver>(*this, id);
    options.session_id = id;
    options.approved = task.approved;
    options.resumed = task.confirmed || !task.resume_note.empty();
    options.confirmed = task.confirmed;
    options.desktop_allowed = desktop_allowed;
    options.continuation = task.continuation;
    const std::string message =
        task.resume_note.empty() ? task.text : task.text + "\n\n" + task.resume_note;

    const auto started = Clock::now();
    Result<op::RunReport> result = run_guarded(*hub.runner, message, history, options);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    // Reading the configuration touches files: done before the lock.
    const double cost = result ? run_cost(result->tokens) : 0.0;

    Aftermath after;
    bool last_pass = false;
    {
      std::lock_guard lock(hub.sessions_mutex);
      auto it = hub.sessions.find(id);
      if (it == hub.sessions.end()) return;
      Session& s = it->second;
      s.active_ms += static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
      s.running_since.reset();
      if (result)
        record_output(hub, s, task, *result, cost, after);
      else
        record_failure(s, result.error());
      s.stop_requested = false;

      // Steering the job never took becomes a task of its own.
      for (std::string& text : std::exchange(s.steer, {})) {
        Task follow;
        follow.text = std::move(text);
        follow.started_seq = s.next_seq > 0 ? s.next_seq - 1 : 0;
        s.queue.push_back(std::move(follow));
      }
      if (s.status == Status::Running && s.queue.empty() && !s.current) {
        s.status = Status::Idle;
        s.mode.reset();
      } else if (s.status == Status::Stopped) {
        s.current.reset();
        s.mode.reset();
        last_pass = true;
      }
      (void)hub.save_locked(s);
    }
    if (after.drop_browser) tools::drop_parked_browser(id);
    if (last_pass) return;
  }
}

std::optional<std::string> report_markdown(std::string_view task, std::string_view reply,
                                           const std::optional<nlohmann::json>& result) {
  std::vector<std::pair<std::string, std::string>> sources;  // title, address
  if (result && result->is_object() && result->value("kind", nlohmann::json()) == "links") {
    auto items = result->find("items");
    if (items != result->end() && items->is_array())
      for (const auto& item : *items) {
        if (item.is_string()) {
          sources.emplace_back(item.get<std::string>(), item.get<std::string>());
        } else if (item.is_object() && item.contains("url") && item["url"].is_string()) {
          std::string url = item["url"].get<std::string>();
          auto title = item.find("title");
          sources.emplace_back(title != item.end() && title->is_string() ? title->get<std::string>()
                                                                         : url,
                               url);
        }
      }
  }
  const std::string_view trimmed = core::trim(reply);
  if (core::char_count(reply) < 500 && sources.empty()) return std::nullopt;
  std::string out = "# " + clip(task, 120) + "\n\n" + std::string(trimmed) + "\n";
  if (!sources.empty()) {
    out += "\n## Sources\n\n";
    for (const auto& [title, url] : sources) out += "- [" + title + "](" + url + ")\n";
  }
  out += "\n_Written by velmor._\n";
  return out;
}

}  // namespace velmor::session
