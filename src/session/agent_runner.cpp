// Running a task with the real operator.
#include "session/session.h"

namespace velmor::session {

namespace {

struct OutcomeOf {
  RunOutput& out;
  void operator()(const op::Done& d) const {
    out.reply = d.answer;
    out.outcome = Done{};
  }
  void operator()(const op::Stopped& s) const {
    out.reply = "Paused. " + s.summary;
    out.outcome = Stopped{};
  }
  void operator()(const op::StepLimit& s) const {
    out.reply = "Paused. " + s.summary;
    out.outcome = Stopped{};
  }
  void operator()(const op::NeedsPerson& n) const {
    out.reply = n.question;
    out.outcome = Pending{n.kind, n.question};
  }
};

}  // namespace

RunOutput AgentRunner::from_report(const op::RunReport& report) {
  RunOutput out;
  out.mode = report.mode;
  out.memories = report.remembered;
  out.final_screen = report.final_screen;
  out.procedure = report.procedure;
  out.recalled = report.recalled;
  out.pending_action = report.pending_action;
  out.tokens = report.tokens;
  out.result = report.result;
  out.split = report.split;
  out.stopped_early = report.stopped_early;
  std::visit(OutcomeOf{out}, report.outcome);
  return out;
}

Result<RunOutput> AgentRunner::run(const std::string& message, const std::string& history,
                                   const op::RunOptions& options) {
  // Settings changed in the app since start-up apply to the next task.
  auto fresh = Config::from_env();
  const Config& config = fresh ? *fresh : config_;
  auto report =
      VELMOR_TRY(op::Agent::handle_with(config, message, history, options, options.session_id));
  return from_report(report);
}

}  // namespace velmor::session
