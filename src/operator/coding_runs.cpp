// The coding seam's real side: coding agents and the built-in coder in an
// allowed repository, with their notes shown as the job's "coder" notes.
#include "operator/seams.h"

namespace velmor::op {

namespace {

class RealCodingRuns final : public CodingRuns {
 public:
  RealCodingRuns(std::shared_ptr<model::ChatModel> model, code::Limits limits)
      : model_(std::move(model)), limits_(limits) {}

  Result<code::CoderResult> delegate_run(const code::Coder& coder, const code::Repo& repo,
                                         const std::string& instruction, Observer& observer) override {
    return code::delegate_run(coder, repo, instruction, notes_to(observer), limits_, stop_of(observer));
  }
  Result<code::CoderResult> native_run(const code::Repo& repo, const std::string& instruction,
                                       Observer& observer, SideUsage& side) override {
    auto run = VELMOR_TRY(code::run_native(*model_, repo, instruction, notes_to(observer), limits_,
                                           stop_of(observer)));
    side.add(run.tokens);
    return run.result;
  }
  Result<std::string> inspect(const code::Repo& repo, const std::string& what, Observer& observer) override {
    return code::inspect(repo, what, notes_to(observer), limits_, stop_of(observer));
  }
  Result<std::string> ship(const std::string& folder, const std::string& title,
                           const std::string& body) override {
    return code::ship(folder, title, body, limits_);
  }

 private:
  static code::Notes notes_to(Observer& observer) {
    return [&observer](const std::string& text) { observer.note("coder", text); };
  }
  // The person's Stop or Pause ends a run that may otherwise go on for
  // twenty minutes.
  static code::StopCheck stop_of(Observer& observer) {
    return [&observer] { return observer.should_stop(); };
  }

  std::shared_ptr<model::ChatModel> model_;
  code::Limits limits_;
};

}  // namespace

std::shared_ptr<CodingRuns> real_coding_runs(std::shared_ptr<model::ChatModel> model, code::Limits limits) {
  return std::make_shared<RealCodingRuns>(std::move(model), limits);
}

}  // namespace velmor::op
