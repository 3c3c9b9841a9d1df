// Looking at a repository for the job (status, diff, log), running its
// tests, and shipping the branch once the person said yes.
#include <fmt/format.h>

#include "code/code.h"
#include "core/process.h"
#include "core/utf8.h"

namespace velmor::code {

namespace {

constexpr std::size_t kTailLines = 60;

std::string trimmed(std::string_view text) { return std::string(core::trim(text)); }

// The last `count` lines of `text` (a final line feed ends the last line).
std::string last_lines(const std::string& text, std::size_t count) {
  std::string_view view = text;
  if (view.ends_with('\n')) view.remove_suffix(1);
  std::size_t start = view.size();
  for (std::size_t seen = 0; start > 0; --start) {
    if (view[start - 1] == '\n' && ++seen == count) break;
  }
  return std::string(view.substr(start));
}

Result<std::string> run_tests(const Repo& repo, const Notes& notes, const Limits& limits,
                              const StopCheck& stop) {
  if (core::trim(repo.test).empty())
    return fail(Error::computer(
        repo.name +
        " has no test command set. Add one in Settings \u2192 Coding \u2192 Repos (for example "
        "`cargo test` or `pnpm test`)."));
  notes("$ " + repo.test);
  core::ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", repo.test};
  spec.cwd = repo.path;
  spec.env_set = {{"PATH", path_with_homebrew()}, {"CI", "1"}, {"NO_COLOR", "1"}};
  // A suite that hangs would otherwise hold the job, its worker and the
  // session for good; it gets a coding run's limit and is stopped as one,
  // or as soon as the person stops the job.
  auto run = core::run_capture(spec, limits.run, limits.grace, stop);
  if (!run) return fail(Error::computer("could not run `" + repo.test + "`: " + run.error().message()));
  std::string head = fmt::format("exit {}\n", run->status.code);
  if (run->timed_out)
    head += fmt::format("The tests ran past {} minutes and were stopped.\n",
                        std::chrono::duration_cast<std::chrono::minutes>(limits.run).count());
  if (run->stopped) head += "The tests were stopped because the person stopped or paused the job.\n";
  return head + last_lines(core::to_valid_utf8(run->out), kTailLines) + "\n" +
         core::to_valid_utf8(run->err);
}

}  // namespace

bool tests_passed(const std::string& test_output) { return test_output.starts_with("exit 0\n"); }

Result<std::string> inspect(const Repo& repo, const std::string& what, const Notes& notes,
                            const Limits& limits, const StopCheck& stop) {
  fs::path folder = repo.path;
  if (what == "status") {
    std::string branch = trimmed(git(folder, {"branch", "--show-current"}, limits).value_or(""));
    std::string status = git(folder, {"status", "--short"}, limits).value_or("");
    return "branch: " + branch + "\n" + status;
  }
  if (what == "diff") {
    if (auto stat = git(folder, {"diff", "--stat", "HEAD~1"}, limits)) return stat;
    return git(folder, {"diff", "--stat"}, limits);
  }
  if (what == "log") return git(folder, {"log", "--oneline", "-12"}, limits);
  if (what == "test") return run_tests(repo, notes, limits, stop);
  return fail(Error::computer("repo_inspect `what` is status, diff, log or test, not `" + what + "`"));
}

Result<std::string> ship(const fs::path& folder, const std::string& title, const std::string& body,
                         const Limits& limits) {
  std::string branch = trimmed(VELMOR_TRY(git(folder, {"branch", "--show-current"}, limits)));
  if (branch == "main" || branch == "master")
    return fail(Error::computer("refusing to push main/master; the work should be on a velmor/\u2026 branch"));
  // A detached HEAD has no branch to push or to open a request from.
  if (branch.empty()) return fail(Error::computer("no branch is checked out; nothing to push"));
  VELMOR_TRY(git(folder, {"push", "-u", "origin", branch}, limits));
  core::ProcessSpec spec;
  spec.program = "gh";
  spec.args = {"pr", "create", "--title", title, "--body", body, "--head", branch};
  spec.cwd = folder;
  spec.env_set = {{"PATH", path_with_homebrew()}};
  auto run = core::run_capture(spec, limits.run, limits.grace);
  if (!run) return fail(Error::computer("gh: " + run.error().message()));
  if (!run->status.success())
    return fmt::format("pushed {}; PR not opened ({}). Open it on GitHub.", branch,
                       trimmed(core::to_valid_utf8(run->err)));
  return trimmed(core::to_valid_utf8(run->out));
}

}  // namespace velmor::code
