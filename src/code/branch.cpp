// The branch a coding run works on: git itself, starting a fresh
// "velmor/…" branch on a clean repository, and committing what the coder
// left when it is done.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "code/code.h"
#include "core/process.h"
#include "core/random.h"
#include "core/utf8.h"
#include "tools/page_reading.h"

namespace velmor::code {

namespace {

// The branch name's slug: lower-case ASCII letters and digits, every run
// of anything else one "-", at most a little over 31 bytes.
std::string slug_of(const std::string& task) {
  std::string slug;
  for (char c : core::to_lower(task)) {
    // The length is checked before a character is added, so the slug stops at 32 bytes at most,
    // before trailing dashes are cut.
    if (slug.size() > 31) break;
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // Leading separators are skipped because the slug is still empty; "Fix the Login bug!" gives
    // "fix-the-login-bug".
    if (keep) slug += c;
    else if (!slug.empty() && slug.back() != '-') slug += '-';
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // A task with no ASCII letters or digits, such as "!!!", gets "job-" and six characters of a
  // fresh UUID.
  if (slug.empty()) slug = "job-" + core::uuid_v4().substr(0, 6);
  return slug;
}

// Counts non-blank lines only; empty text gives 0, and a trailing newline adds nothing.
std::size_t line_count(std::string_view text) {
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (!core::trim(text.substr(start, end - start)).empty()) ++lines;
    start = end + 1;
  }
  return lines;
}

std::string first_line(std::string_view text) {
  auto trimmed = core::trim(text);
  // The text is trimmed first so leading blank lines are skipped, then the first line is trimmed
  // again.
  return std::string(core::trim(trimmed.substr(0, trimmed.find('\n'))));
}

std::string trimmed(std::string_view text) { return std::string(core::trim(text)); }

}  // namespace

Result<std::string> git(const fs::path& folder, const std::vector<std::string>& args,
                        const Limits& limits) {
  core::ProcessSpec spec;
  spec.program = "git";
  spec.args = args;
  spec.cwd = folder;
  spec.env_set["GIT_TERMINAL_PROMPT"] = "0";
  auto run = core::run_capture(spec, limits.run, limits.grace);
  if (!run) return fail(Error::computer("git: " + run.error().message()));
  // The limit is reported in whole seconds; the 20-minute default shows as 1200.
  if (run->timed_out)
    return fail(Error::computer(fmt::format("git {}: stopped after {} seconds", fmt::join(args, " "),
                                            limits.run.count() / 1000)));
  // A non-zero exit carries git's stderr, made valid UTF-8 and trimmed, after the command line.
  if (!run->status.success())
    return fail(Error::computer(fmt::format("git {}: {}", fmt::join(args, " "),
                                            trimmed(core::to_valid_utf8(run->err)))));
  return core::to_valid_utf8(run->out);
}

Result<Branch> start_branch(const Repo& repo, const std::string& task, const Limits& limits) {
  fs::path folder = repo.path;
  // A failed status command, as in a folder that is not a repository, reads as clean, so the run
  // goes on.
  std::string status = git(folder, {"status", "--porcelain"}, limits).value_or("");
  if (!core::trim(status).empty()) {
    // For example, three modified files give "3 uncommitted changes" with the first porcelain line
    // shown.
    std::size_t n = line_count(status);
    return fail(Error::computer(fmt::format(
        "{} has {} uncommitted change{} ({}). Commit or stash them first so the coder's work stays "
        "separate; then run the job again.",
        repo.name, n, n == 1 ? "" : "s", tools::truncate(first_line(status), 60))));
  }
  std::string slug = slug_of(task);
  std::string name = "velmor/" + slug;
  // Tries velmor/{slug}, then -2, -3 and so on; a failed or empty verify means the name is free,
  // so outside a repository the loop ends at once.
  for (int n = 2;; ++n) {
    auto exists = git(folder, {"rev-parse", "--verify", "--quiet", "refs/heads/" + name}, limits);
    if (!exists || core::trim(*exists).empty()) break;
    name = fmt::format("velmor/{}-{}", slug, n);
  }
  // In a folder that is not a git repository the run goes on without a
  // branch; there is nothing to keep apart.
  (void)git(folder, {"checkout", "-b", name}, limits);
  // Stays empty when there is no HEAD to resolve.
  std::string base = trimmed(git(folder, {"rev-parse", "HEAD"}, limits).value_or(""));
  return Branch{name, base};
}

Finished finish_branch(const fs::path& folder, const std::string& task, const std::string& base,
                       const Limits& limits) {
  Finished finished;
  std::string status = git(folder, {"status", "--porcelain"}, limits).value_or("");
  // Commits only when porcelain output shows changes; "add -A" also stages new and deleted files.
  if (!core::trim(status).empty()) {
    (void)git(folder, {"add", "-A"}, limits);
    std::string message = "velmor: " + tools::truncate(core::trim(task), 72);
    // True only when the commit exits 0; a failed commit leaves the changes uncommitted.
    finished.committed = git(folder, {"commit", "-qm", message}, limits).has_value();
  }
  std::string head = trimmed(git(folder, {"rev-parse", "HEAD"}, limits).value_or(""));
  std::string start = trimmed(base);
  // Without a usable base, or with no new commit since it, the stat compares the working tree with
  // HEAD; otherwise it covers base..head.
  auto stat = start.empty() || start == head
                  ? git(folder, {"diff", "--stat", "HEAD"}, limits)
                  : git(folder, {"diff", "--stat", start + ".." + head}, limits);
  finished.stat = trimmed(stat.value_or(""));
  return finished;
}

}  // namespace velmor::code
