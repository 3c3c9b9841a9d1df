// Running a task with the real operator.
#include "session/session.h"

namespace velmor::session {

op::RunReport AgentRunner::for_session(op::RunReport report) {
  if (auto* stopped = std::get_if<op::Stopped>(&report.outcome))
    stopped->summary = "Paused. " + stopped->summary;
  else if (auto* limit = std::get_if<op::StepLimit>(&report.outcome))
    limit->summary = "Paused. " + limit->summary;
  return report;
}

Result<op::RunReport> AgentRunner::run(const std::string& message, const std::string& history,
                                       const op::RunOptions& options) {
  // Settings changed in the app since start-up apply to the next task.
  auto fresh = Config::from_env();
  const Config& config = fresh ? *fresh : config_;
  auto report =
      VELMOR_TRY(op::Agent::handle_with(config, message, history, options, options.session_id));
  return for_session(std::move(report));
}

}  // namespace velmor::session
