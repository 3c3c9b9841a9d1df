// Coding work happens only in repositories the person allowed and through a
// coding agent installed on this Mac. This header is the coding module's
// public face: the allowed-repository list (repos.json), the coder table
// with its detection, the per-coder statistics (coders.json), the choice of
// coder for a run, and the status the app's coding settings show.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "model/chat_model.h"

namespace velmor::code {

namespace fs = std::filesystem;

// One allowed repository. `test` and `notes` are empty when not set.
struct Repo {
  std::string name;
  std::string path;
  std::string test;
  std::string notes;

  friend bool operator==(const Repo&, const Repo&) = default;
};

// The allowed repositories kept in one JSON file. Every operation reads the
// file afresh; nothing is cached. Writes hold a lock shared with other
// threads and processes on the same home (beside the file, "repos.json.lock").
class Repos {
 public:
  explicit Repos(fs::path file) : file_(std::move(file)) {}
  // The list in "{home}/repos.json".
  static Repos open_default();

  const fs::path& file() const { return file_; }
  // Never fails: a missing, unreadable or malformed file is an empty list.
  std::vector<Repo> list() const;
  // The repository a query names. A path ("/…" or "~/…") names only the
  // repo at that folder or one holding it; any other query matches a name,
  // or a name mentioned in a sentence. An empty query finds the only repo.
  std::optional<Repo> find(const std::string& query) const;
  // Stores the repo under its name (replacing one of the same name, the
  // new entry last). Config errors: "repo needs a name",
  // "{path} is not a folder on this Mac", and write failures.
  Result<Repo> upsert(const Repo& repo) const;
  // Replaces the whole list; a file that was not JSON is kept aside first.
  Result<void> write(const std::vector<Repo>& repos) const;

 private:
  Result<void> write_held(const std::vector<Repo>& repos) const;

  fs::path file_;
};

// "~/x" with HOME set becomes "$HOME/x"; anything else (a lone "~" too) is
// returned unchanged.
std::string expand_home(const std::string& path);
// True when `name` is a regular file in a PATH directory, /opt/homebrew/bin
// or /usr/local/bin (the execute bit is not tested).
bool on_path(const std::string& name);
// The PATH given to coding child processes: the two Homebrew directories
// first, then the current PATH.
std::string path_with_homebrew();

// A coding agent velmor can hand work to.
struct Coder {
  std::string id;
  std::string label;
  std::string needs;
  bool installed = false;
};

// The coder table in its fixed order, installation detected now. The
// built-in coder ("native") is always installed.
std::vector<Coder> known_coders();
// VELMOR_CODER when set and not blank (unchanged), else "auto".
std::string coder_setting();

// What one coding run came to: who ran it, what it said it did, the diff
// summary and the branch the work is on.
struct CoderResult {
  std::string coder;
  std::string summary;
  std::string stat;
  std::string branch;
  std::uint64_t seconds = 0;
  bool ok = false;       // exited with status 0 and was not stopped
  bool stopped = false;  // the person stopped the job while the coder ran
};

// Per-coder success statistics.
struct CoderStats {
  std::uint64_t runs = 0;
  std::uint64_t ok = 0;
  std::uint64_t seconds = 0;
};

// The statistics file coders.json: coder id to CoderStats.
struct CoderRecord {
  // "{home}/coders.json".
  static fs::path default_file();
  // Never fails: an unreadable or malformed file is an empty map.
  static std::map<std::string, CoderStats> load(const fs::path& file);
  // Adds one run (and one success when `ok`) and its seconds to the coder's
  // entry and rewrites the file. Errors name the step that failed.
  static Result<void> record(const fs::path& file, const std::string& id, bool ok,
                             std::uint64_t seconds);
};

// The coder for a run given the detected coders, the statistics and the
// setting: the coder named by the setting, or in "auto" mode (and in "ask"
// mode, "ask me each job", until a job can ask) the one with
// the best record (at least 3 runs), else the first installed agent that is
// not native, else native. Fails with the text the person is shown.
std::expected<Coder, std::string> choose_coder(const std::vector<Coder>& coders,
                                               const std::map<std::string, CoderStats>& record,
                                               const std::string& setting);
// choose_coder over known_coders(), coders.json in the home directory and
// coder_setting().
std::expected<Coder, std::string> pick_coder();

// The app's coding status: the coder table, the coder that would be picked
// (null when none), the statistics, the repositories and the setting.
nlohmann::json status();

// ---- Coding runs: a coder's work on a branch of its own ----

// Where a coding run tells the person what is happening, one line at a time
// (the job shows them as "coder" notes). Called on the caller's thread.
using Notes = std::function<void(const std::string&)>;
// Asked a few times a second while a coder or a test command runs: true
// once the person stopped or paused the job. Empty means never.
using StopCheck = std::function<bool()>;

// How long a coding run, a test run or a git command may take, and how long
// a stopped process group gets between SIGTERM and SIGKILL. Tests shorten
// them; everything else uses the defaults.
struct Limits {
  std::chrono::milliseconds run = std::chrono::minutes(20);
  std::chrono::milliseconds grace = std::chrono::seconds(2);
  // The most model calls the built-in coder makes in one run.
  int native_calls = 30;
};

// The branch a run works on and the commit it started from (may be empty).
struct Branch {
  std::string name;
  std::string base;
};

// What finishing a branch came to: the diff summary, and whether velmor
// committed what the coder left.
struct Finished {
  std::string stat;
  bool committed = false;
};

// Runs git in `folder` (never prompting for a password). Fails with
// "git {args}: {stderr}" on a non-zero exit; returns standard output.
Result<std::string> git(const fs::path& folder, const std::vector<std::string>& args,
                        const Limits& limits = {});
// Refuses a repository with uncommitted changes, then checks out a fresh
// branch "velmor/{slug of task}" ("-2", "-3" … when taken).
Result<Branch> start_branch(const Repo& repo, const std::string& task, const Limits& limits = {});
// Commits whatever the coder left as "velmor: {task}" and summarises the
// branch's changes since `base`. Never fails: git failures give less.
Finished finish_branch(const fs::path& folder, const std::string& task, const std::string& base,
                       const Limits& limits = {});

// The fixed instructions every coding agent gets before the task.
extern const char* const kCoderInstructions;

// Hands `task` to a coding agent (not native) in `repo` on a fresh branch,
// streaming its output lines to `notes`, stopping its process group past
// the run limit or once `stop` says so, and committing what it left. Fails
// only before the agent runs (dirty repository, no adapter, could not
// start).
Result<CoderResult> delegate_run(const Coder& coder, const Repo& repo, const std::string& task,
                                 const Notes& notes, const Limits& limits = {},
                                 const StopCheck& stop = {});

// Looks at the repository: "status", "diff", "log", or "test" (runs the
// repo's test command; the text begins "exit {code}\n", so a passing run
// begins "exit 0\n"; the command is stopped past the run limit or once
// `stop` says so).
Result<std::string> inspect(const Repo& repo, const std::string& what, const Notes& notes,
                            const Limits& limits = {}, const StopCheck& stop = {});
// True when `inspect(…, "test")` output says the tests passed.
bool tests_passed(const std::string& test_output);

// Pushes the current branch (never main or master) to origin and opens a
// pull request with gh. Returns the pull request's address, or says why
// none was opened after the push.
Result<std::string> ship(const fs::path& folder, const std::string& title, const std::string& body,
                         const Limits& limits = {});

// ---- The built-in coder ----

// A built-in coder's run and the tokens its model calls used.
struct NativeRun {
  CoderResult result;
  model::TokenUse tokens;
};

// The built-in coder: a loop of model calls with seven tools confined to
// the repository, on a fresh branch like a delegated run. `stop` is asked
// before every model call and while the tests run.
Result<NativeRun> run_native(model::ChatModel& model, const Repo& repo, const std::string& task,
                             const Notes& notes, const Limits& limits = {},
                             const StopCheck& stop = {});
// The path a tool may use: inside `root` (canonical), links resolved, never
// under .git. Errors say why a path is refused.
Result<fs::path> inside(const fs::path& root, const std::string& path);
// The git-tracked files under `path` of `root` (all of them for ""), at
// most 200 lines.
Result<std::string> list_files(const fs::path& root, const std::string& path,
                               const Limits& limits = {});

}  // namespace velmor::code
