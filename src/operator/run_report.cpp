/*
 * Builds the Step records a job keeps, adds and serializes per-job token splits, and produces the
 * fallback summary that Stopped and StepLimit outcomes carry.
 */
#include "operator/run_report.h"

#include "core/saturating.h"
#include "core/utf8.h"
#include "operator/action.h"
#include "operator/operator.h"
#include "tools/page_reading.h"

namespace velmor::op {

// The signature dumps the arguments as compact JSON and replaces invalid UTF-8 instead of
// throwing. Two actions with the same tool and arguments therefore get equal signatures.
Step Step::from_action(const Action& action, std::string result) {
  return {action.tool, tools::brief_args(action.arguments), clip(action.thought, 120),
          std::move(result), action.tool + " " + action.arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

// Adds all five counts field by field with core::saturating_add, including `steps`, so merged
// splits also merge their model-call counts.
TokenSplit& TokenSplit::operator+=(const TokenSplit& other) {
  system = core::saturating_add(system, other.system);
  memory = core::saturating_add(memory, other.memory);
  log = core::saturating_add(log, other.log);
  observation = core::saturating_add(observation, other.observation);
  steps = core::saturating_add(steps, other.steps);
  return *this;
}

nlohmann::json TokenSplit::to_json() const {
  return {{"system", system}, {"memory", memory}, {"log", log}, {"observation", observation},
          {"steps", steps}};
}

// A note made only of whitespace counts as blank. The args suffix and its space are added only
// when the last step's brief args are non-empty.
std::string summarize(const std::string& progress, const std::vector<Step>& steps) {
  auto note = core::trim(progress);
  if (!note.empty()) return std::string(note);
  if (steps.empty()) return "Nothing done yet.";
  const Step& last = steps.back();
  return last.args.empty() ? "Last step: " + last.tool : "Last step: " + last.tool + " " + last.args;
}

}  // namespace velmor::op
