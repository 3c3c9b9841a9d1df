// A coding agent's run: its command line, its output streamed to the person
// line by line, the run limit, and the branch finished afterwards.
#include <fmt/format.h>

#include <deque>
#include <system_error>

#include "code/code.h"
#include "code/output_lines.h"
#include "core/files.h"
#include "core/process.h"
#include "core/random.h"
#include "core/utf8.h"
#include "tools/page_reading.h"

namespace velmor::code {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kKeptLines = 200;
constexpr std::size_t kSummaryChars = 2000;
// How long the supervision waits for output before it looks at the clock
// and asks whether the person stopped the job.
constexpr std::chrono::milliseconds kWatchEvery{200};

// The agent's command line; nullopt for a coder without an adapter.
std::optional<core::ProcessSpec> command_for(const std::string& id, const Repo& repo,
                                             const std::string& prompt,
                                             const fs::path& message_file) {
  core::ProcessSpec spec;
  spec.program = id;
  spec.cwd = repo.path;
  if (id == "codex") {
    spec.args = {"exec", "--full-auto", "--sandbox", "workspace-write", "--skip-git-repo-check",
                 "-C", repo.path, "--output-last-message", message_file.string(), prompt};
    spec.cwd.reset();
  } else if (id == "claude") {
    spec.args = {"-p", prompt, "--permission-mode", "acceptEdits", "--output-format", "text"};
  } else if (id == "gemini") {
    spec.args = {"-p", prompt, "--yolo"};
  } else if (id == "aider") {
    spec.args = {"--yes-always", "--no-auto-commits", "--message", prompt};
  } else if (id == "opencode") {
    spec.args = {"run", prompt};
  } else {
    return std::nullopt;
  }
  return spec;
}

std::string prompt_for(const Repo& repo, const std::string& task) {
  std::string extra;
  if (!core::trim(repo.test).empty())
    extra += "\nTests run with: " + repo.test + ". Run them before you finish.";
  if (!core::trim(repo.notes).empty())
    extra += "\nAbout this repo: " + std::string(core::trim(repo.notes));
  return kCoderInstructions + extra + "\n\nTask:\n" + task;
}

fs::path message_file_path() {
  std::string id = core::uuid_v4();
  std::erase(id, '-');
  std::error_code ec;
  return fs::temp_directory_path(ec) / ("velmor-codex-" + id + ".md");
}

std::string minutes_of(std::chrono::milliseconds limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::minutes>(limit).count());
}

}  // namespace

const char* const kCoderInstructions =
    "Work only inside this repository. Do not push, open pull requests, publish, deploy, install "
    "anything globally, or touch files outside this folder. Do not run destructive git commands "
    "(reset --hard, force push, branch -D). Commit your work on the current branch with a clear "
    "message when you are done, and finish with a short summary of what you changed and why.";

Result<CoderResult> delegate_run(const Coder& coder, const Repo& repo, const std::string& task,
                                 const Notes& notes, const Limits& limits, const StopCheck& stop) {
  fs::path message_file = message_file_path();
  auto spec = command_for(coder.id, repo, prompt_for(repo, task), message_file);
  if (!spec) return fail(Error::computer("no adapter for coder `" + coder.id + "`"));
  auto branch = VELMOR_TRY(start_branch(repo, task, limits));

  std::error_code ec;
  fs::remove(message_file, ec);
  spec->env_set = {{"PATH", path_with_homebrew()}, {"CI", "1"}, {"NO_COLOR", "1"}};
  spec->stdin_mode = core::Stdio::Null;
  spec->stdout_mode = core::Stdio::Pipe;
  spec->stderr_mode = core::Stdio::Pipe;
  auto start = Clock::now();
  auto child = core::Process::spawn(*spec);
  if (!child) return fail(Error::computer("could not start " + coder.label + ": " + child.error().message()));

  OutputLines output({child->stdout_fd(), child->stderr_fd()});
  std::deque<std::string> kept;
  bool timed_out = false;
  bool stopped = false;
  std::optional<Clock::time_point> exited_at;
  while (!output.ended()) {
    for (auto& line : output.next(kWatchEvery)) {
      // Trimmed at its end only: an agent's indentation is part of what it says.
      auto inner = core::trim(line);
      if (inner.empty()) continue;
      std::string_view text(line.data(), static_cast<std::size_t>(inner.data() - line.data()) + inner.size());
      notes(std::string(text));
      kept.emplace_back(text);
      if (kept.size() > kKeptLines) kept.pop_front();
    }
    auto now = Clock::now();
    if (now - start > limits.run) {
      child->stop_group(limits.grace);
      timed_out = true;
      break;
    }
    // The person's Stop or Pause reaches the agent now, not when it is
    // done; an agent that already ended finished its work.
    if (!exited_at && stop && stop()) {
      child->stop_group(limits.grace);
      stopped = true;
      break;
    }
    // A helper the agent left running in its group (a dev server, a
    // watcher) can hold the output pipes open after the agent itself has
    // ended; the run is over once the agent is, so the group goes.
    if (!exited_at && child->try_wait()) exited_at = now;
    if (exited_at && now - *exited_at > limits.grace) {
      child->stop_group(limits.grace);
      break;
    }
  }
  // Whatever still holds the pipes once the group is gone left the group on
  // purpose; the readers stop listening to it rather than wait forever.
  output.finish(limits.grace);
  auto status = child->wait();
  bool ok = !timed_out && !stopped && status.signal == 0 && status.code == 0;

  auto finished = finish_branch(repo.path, task, branch.base, limits);
  std::string summary;
  if (coder.id == "codex" && !timed_out && !stopped) {
    if (auto text = core::read_file(message_file); text && !core::trim(*text).empty())
      summary = tools::truncate(core::trim(core::to_valid_utf8(*text)), kSummaryChars);
  }
  if (summary.empty() && stopped) {
    summary = coder.label +
              " was stopped because the person stopped or paused the job. Whatever it changed is "
              "committed on the branch.";
  } else if (summary.empty() && timed_out) {
    summary = fmt::format(
        "{} ran past {} minutes and was stopped. Whatever it changed is committed on the branch.",
        coder.label, minutes_of(limits.run));
  } else if (summary.empty()) {
    std::string joined;
    for (const auto& line : kept) joined += (joined.empty() ? "" : "\n") + line;
    summary = tools::truncate(joined, kSummaryChars);
  }
  fs::remove(message_file, ec);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  return CoderResult{coder.id, summary, finished.stat, branch.name,
                     static_cast<std::uint64_t>(seconds), ok, stopped};
}

}  // namespace velmor::code
