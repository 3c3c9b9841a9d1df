// The built-in coder's loop: one model call per step, one tool per reply,
// on a branch of its own like any coding agent's run.
#include <fmt/format.h>

#include "code/code.h"
#include "code/native_tools.h"
#include "core/utf8.h"
#include "mind/mind.h"
#include "tools/page_reading.h"

namespace velmor::code {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// run_native reads "tool", "arguments" and "thought" from the reply. The tool names listed here
// must match what perform_tool accepts, plus finish, which run_native handles itself.
constexpr const char* kSystemPrompt =
    "You are velmor's coder, working inside one repository on this person's Mac. One action per "
    "reply, then you see the result.\n\nReply with exactly one JSON object and nothing "
    "else:\n{\"thought\":\"one short sentence\",\"tool\":\"<name>\",\"arguments\":{}}\n\nTools:\nlist "
    "{path?}                 files under a folder (git-tracked), up to 200\nread {path, start?}          "
    "the file with line numbers, 12k characters from `start`\nsearch {query}               lines "
    "matching the words (git grep), up to 60\npatch {path, find, replace}  replace one exact, unique "
    "occurrence of `find` (the cheapest edit)\nwrite {path, content}        create or replace a whole "
    "file\ntest {}                      run the repo's declared test command\nfinish {summary}         "
    "    done: what changed and why, in plain sentences for the person\n\nRules:\n- Read before you "
    "change. Prefer patch; write only for new files or rewrites.\n- Stay inside the repository. Never "
    "touch .git, never run shell commands, never install anything.\n- Run test after your change when "
    "a test command exists; fix what fails, then finish.\n- Keep `thought` to one sentence; the summary "
    "is for the person, not a log.";

// Sent as a user message right after a reply that held no JSON object, so the model sees its own
// bad reply followed by this.
constexpr const char* kReminder = "Reply with exactly one JSON object: {\"thought\",\"tool\",\"arguments\"}.";
// Caps each tool result as it is placed into the conversation.
constexpr std::size_t kResultChars = 14000;
constexpr std::size_t kListingChars = 3000;
constexpr std::size_t kSummaryChars = 2000;
// compact never shrinks the last eight messages.
constexpr std::size_t kKeptRecent = 8;

std::string text_member(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Old, long results shrink to their start so the conversation stays small;
// the first message (repository and task) and the latest ones stay whole.
void compact(std::vector<model::Message>& conversation) {
  // Nothing shrinks until the conversation has more than twelve messages. The loop then covers
  // indices 1 through size minus 9. With 14 messages, indices 1 to 5 may shrink and 6 to 13 stay
  // whole. Index 0, the first message, is never touched.
  if (conversation.size() <= 12) return;
  for (std::size_t i = 1; i + kKeptRecent < conversation.size(); ++i) {
    auto& m = conversation[i];
    // Only user messages, which carry tool results, are shrunk. Anything over 400 characters
    // becomes its first 300 plus an ellipsis. Shrunk text is 301 characters, so later passes leave
    // it alone.
    if (m.role == model::Role::User && core::char_count(m.text) > 400)
      m.text = std::string(core::prefix_chars(m.text, 300)) + "\u2026";
  }
}

std::string first_message(const Repo& repo, const fs::path& root, const std::string& task,
                          const Limits& limits) {
  std::string extra;
  if (!core::trim(repo.test).empty()) extra += "\nTest command: `" + repo.test + "`.";
  if (!core::trim(repo.notes).empty()) extra += "\nAbout this repo: " + std::string(core::trim(repo.notes));
  // A git failure gives an empty listing here instead of failing the run.
  std::string files = tools::truncate(list_files(root, "", limits).value_or(""), kListingChars);
  return fmt::format("Repository: {} ({}){}\n\nTop-level files:\n{}\n\nTask:\n{}", repo.name, repo.path,
                     extra, files, core::trim(task));
}

}  // namespace

Result<NativeRun> run_native(model::ChatModel& model, const Repo& repo, const std::string& task,
                             const Notes& notes, const Limits& limits, const StopCheck& stop) {
  std::error_code ec;
  // inside() compares paths against this canonical root lexically, so a repo path that goes
  // through a symlink still resolves consistently.
  fs::path root = fs::canonical(repo.path, ec);
  if (ec) return fail(Error::computer(repo.path + ": " + ec.message()));
  auto start = Clock::now();
  // If the branch cannot be started the run returns before any model call. Past this point, every
  // way out of the loop reaches finish_branch.
  auto branch = VELMOR_TRY(start_branch(repo, task, limits));

  NativeRun run;
  NativeWorkspace workspace{root, repo, notes, limits, stop};
  std::vector<model::Message> conversation{{model::Role::User, first_message(repo, root, task, limits), {}}};
  int calls = 0;
  int invalid = 0;
  bool finished = false;
  bool stopped = false;
  std::string summary;
  // Stop and the time limit are checked only between steps, never during a model call or a tool.
  while (true) {
    if (stop && stop()) {
      summary = "Stopped because the person stopped or paused the job.";
      stopped = true;
      break;
    }
    if (Clock::now() - start > limits.run) {
      summary = fmt::format("Stopped after {} minutes.",
                            std::chrono::duration_cast<std::chrono::minutes>(limits.run).count());
      break;
    }
    auto reply = model.chat(kSystemPrompt, conversation);
    if (!reply) {
      summary = "The model stopped answering: " + reply.error().to_string();
      break;
    }
    // calls counts every model reply, invalid ones included. Both the step limit and the step
    // number shown in results therefore include them.
    ++calls;
    run.tokens += reply->usage;
    auto action = mind::extract_json(reply->text);
    if (!action || !action->is_object()) {
      // Three invalid replies in a row end the run, and any valid reply resets the count.
      if (++invalid == 3) {
        summary = "Could not get a valid step from the model three times.";
        break;
      }
      conversation.push_back({model::Role::Assistant, reply->text, {}});
      conversation.push_back({model::Role::User, kReminder, {}});
      if (calls >= limits.native_calls) {
        summary = fmt::format("Stopped after {} steps without finishing.", limits.native_calls);
        break;
      }
      continue;
    }
    invalid = 0;
    std::string tool = text_member(*action, "tool");
    // A missing arguments member becomes an empty object. A non-object value is passed through,
    // and the tool helpers then treat it as having no members.
    json arguments = action->contains("arguments") ? (*action)["arguments"] : json::object();
    // finish is checked before the step limit, so it is honoured even on the step that reaches the
    // limit.
    if (tool == "finish") {
      summary = std::string(core::trim(text_member(arguments, "summary")));
      if (summary.empty()) summary = "Finished.";
      finished = true;
      break;
    }
    // With native_calls at 30, the thirtieth reply may still finish, but any other tool it asks
    // for is not run.
    if (calls >= limits.native_calls) {
      summary = fmt::format("Stopped after {} steps without finishing.", limits.native_calls);
      break;
    }
    notes(tool + ": " + tools::truncate(text_member(*action, "thought"), 120));
    auto result = perform_tool(workspace, tool, arguments);
    // A tool error goes back to the model as text instead of ending the run, so the model can
    // correct course.
    std::string shown = result ? *result : "error: " + result.error().message();
    conversation.push_back({model::Role::Assistant, reply->text, {}});
    conversation.push_back({model::Role::User,
                            fmt::format("Result of {} (step {}):\n{}", tool, calls,
                                        tools::truncate(shown, kResultChars)),
                            {}});
    compact(conversation);
  }

  auto done = finish_branch(repo.path, task, branch.base, limits);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  // A run is ok only if the model called finish and something changed. That means a patch or write
  // succeeded, or finish_branch reported a nonblank stat.
  bool ok = finished && (workspace.edits > 0 || !core::trim(done.stat).empty());
  run.result = CoderResult{"native", tools::truncate(summary, kSummaryChars), done.stat, branch.name,
                           static_cast<std::uint64_t>(seconds), ok, stopped};
  return run;
}

}  // namespace velmor::code
