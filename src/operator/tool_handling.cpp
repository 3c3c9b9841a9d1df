// Carrying out the tools that passed the guards: the browser, the desktop,
// coding runs and plugin tools, and what the model is shown afterwards.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

#include "code/code.h"
#include "core/utf8.h"
#include "operator/job_prompt.h"
#include "operator/job_run.h"
#include "tools/page_reading.h"

namespace velmor::op {

namespace {

using nlohmann::json;

// Character cap on what one observation shows the model. Browser and desktop text is fitted to it
// together with guidance; plugin output and repo_inspect output are truncated to it.
constexpr std::size_t kObservationLimit = 12000;

// Strong signs: any one of these in the lowered page text marks a sign-in page. All are lowercase
// because matching runs on lowered text.
constexpr std::array<std::string_view, 11> kSignInSigns{
    "textbox \"password", "type=\"password\"", "\"password\"", "verification code", "one-time code",
    "enter the code", "2-step verification", "two-factor", "captcha", "i'm not a robot",
    "unusual traffic"};
// Weak signs: a sign-in word counts only together with an identity field from kSignInFields, so a
// page that merely links to "Sign in" is not flagged.
constexpr std::array<std::string_view, 2> kSignInWords{"sign in", "log in"};
constexpr std::array<std::string_view, 3> kSignInFields{"textbox \"email", "textbox \"username",
                                                        "textbox \"phone"};

// Passed as guidance, not tool text, so fit_observation never cuts it.
constexpr const char* kSignInHint =
    "\n\n(This looks like a sign-in, verification-code or captcha page. Do not type credentials: "
    "call request_login {site, why} and the person will do it in this browser.)";
constexpr const char* kNodeDownload = "https://nodejs.org/en/download";

// Plain substring search. The caller must pass lowercased text, since every needle is lowercase.
template <std::size_t N>
bool contains_any(const std::string& lower, const std::array<std::string_view, N>& words) {
  for (auto w : words)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

// Example: text with "Log in" and `textbox "Username"` matches through the second branch even
// without any password field.
bool looks_like_sign_in(const std::string& text) {
  std::string lower = core::to_lower(text);
  return contains_any(lower, kSignInSigns) ||
         (contains_any(lower, kSignInWords) && contains_any(lower, kSignInFields));
}

// The tool's text followed by velmor's guidance, all within what the turn
// message shows: the tool's text is cut first so that the guidance (the
// sign-in hint, the site notes) always reaches the model whole.
std::string fit_observation(const std::string& tool_text, const std::string& guidance) {
  // Both counts are in characters, matching prefix_chars below. With 500 characters of guidance,
  // room is 11500 for the tool text. Guidance at or over the limit leaves room 0.
  std::size_t guidance_chars = core::char_count(guidance);
  std::size_t room = guidance_chars < kObservationLimit ? kObservationLimit - guidance_chars : 0;
  if (core::char_count(tool_text) <= room) return tool_text + guidance;
  // The guidance alone fills the limit, so the tool text is dropped entirely.
  if (room == 0) return guidance;
  // Cut after a whole line where there is one, so that no snapshot line
  // (and no ref in it) reaches the model broken.
  std::string_view head = core::prefix_chars(tool_text, room - 1);
  // room - 1 keeps one character for the ellipsis. Example: room 11500 cuts the head to 11499
  // characters, then back to its last newline. If the head has no newline, the cut falls mid-line.
  if (auto nl = head.rfind('\n'); nl != std::string_view::npos) head = head.substr(0, nl + 1);
  return std::string(head) + "…" + guidance;
}

// Whether a failure may be read as the browser helper's own.
enum class HelperTexts { No, Yes };

// What the model is told about a failed tool call.
std::string tool_error_message(const std::string& error, HelperTexts helper) {
  // Errors from non-helper tools are only truncated to 400; none of the helper texts below apply.
  if (helper == HelperTexts::No) return tools::truncate(error, 400);
  if (error.find("Executable doesn't exist") != std::string::npos ||
      error.find("playwright install") != std::string::npos)
    return "the built-in browser is not set up yet. Open Settings or the first-run steps and choose "
           "Set up built-in, or pair Chrome.";
  // Checked after the missing-executable case, so an error mentioning both "playwright install"
  // and npx gets the setup text.
  if (error.find("npx") != std::string::npos || error.find("spawn") != std::string::npos)
    return fmt::format(
        "the browser helper could not start (Node/npx missing?). Install Node from {} and try "
        "again.",
        kNodeDownload);
  // A browser error can end with a page snapshot after "### Page now". Only the part before it is
  // truncated; the snapshot is appended as it is.
  auto page = error.find("\n\n### Page now");
  if (page == std::string::npos) return tools::truncate(error, 400);
  return tools::truncate(std::string_view(error).substr(0, page), 400) + error.substr(page);
}

// The first line of the progress note that says what is left.
std::string left_line(const std::string& progress) {
  // `start <= size` lets a final empty line after a trailing newline be examined. Leading spaces,
  // tabs and CRs are skipped and the match ignores case, but the line is returned as written. For
  // example, "  Left: pay invoice" comes back with its indentation.
  std::size_t start = 0;
  while (start <= progress.size()) {
    auto end = progress.find('\n', start);
    std::string line = progress.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A line of only whitespace makes find_first_not_of return npos; min() turns that into an
    // empty lead instead of an out-of-range substr.
    std::string lead(core::to_lower(line.substr(std::min(line.find_first_not_of(" \t\r"), line.size()))));
    if (lead.starts_with("left")) return line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

// Returns nullopt rather than an empty string, so the observer gets no detail for an action whose
// brief args are empty.
std::optional<std::string> detail_of(const json& arguments) {
  std::string brief = tools::brief_args(arguments);
  if (brief.empty()) return std::nullopt;
  return brief;
}

}  // namespace

// Reports with the current mode_, so each handler sets mode_ before calling this.
void JobRun::announce(const Action& action) {
  observer_.action(mode_, action.thought, action.tool, detail_of(action.arguments));
}

// Each handler below ends its success or failure path in exactly one record. The unknown-tool
// branch of carry_out records nothing.
void JobRun::record(const Action& action, std::string result) {
  steps_.push_back(Step::from_action(action, std::move(result)));
}

// The model sees the full message through observation_. The observer gets 160 characters and the
// step log 140.
void JobRun::tool_failed(const Action& action, const Error& error) {
  // Only the browser and desktop tools run on the helpers these texts are
  // about: a plugin or coding agent whose error mentions npx or spawning
  // failed for reasons of its own, and the model must see them.
  bool helper = is_browser_tool(action.tool) || is_desktop_tool(action.tool);
  std::string message =
      tool_error_message(error.long_form(), helper ? HelperTexts::Yes : HelperTexts::No);
  observer_.action(mode_, "That did not work", "error", clip(message, 160));
  observation_ = "tool error: " + message;
  record(action, "error: " + clip(message, 140));
}

// Notes appear once per host per job. insert() returns false for a host already seen, so returning
// to a site adds nothing. A URL with no host also adds nothing.
std::string JobRun::site_notes_for(const std::string& url) {
  auto host = mind::host_of(url);
  if (!host || !seen_hosts_.insert(*host).second) return "";
  auto notes = mind_.site_notes(*host);
  if (notes.empty()) return "";
  observer_.note("site", "Using what I know about " + *host);
  std::string text = "\n\nWhat you learned about " + *host + " in earlier jobs:\n";
  for (const auto& n : notes) text += "- " + n + "\n";
  return text;
}

// Dispatch order is browser, desktop, coding, then the two plugin names. Anything else only sets
// an observation that lists the real tools; there is no announce and no Step.
void JobRun::carry_out(const Action& action) {
  const std::string& tool = action.tool;
  if (is_browser_tool(tool)) return browser_tool(action);
  if (is_desktop_tool(tool)) return desktop_tool(action);
  if (is_coding_tool(tool)) return coding_tool(action);
  if (tool == "plugin_describe" || tool == "plugin_call") return plugin_tool(action);
  observation_ = "`" + tool + "` is not a tool you have. Browser: " + fmt::format("{}", fmt::join(browser_tool_names(), ", ")) +
                 ". Desktop (after request_desktop): " + fmt::format("{}", fmt::join(desktop_tool_names(), ", ")) +
                 ". Plugins: plugin_describe, plugin_call. Code: code_run, repo_inspect, code_ship. "
                 "Also: ask_user, request_login, request_desktop, done.";
}

void JobRun::browser_tool(const Action& action) {
  mode_ = "browse";
  announce(action);
  // Set before every call, since the progress note changes between steps: the task clipped to 300
  // plus the note's "left" line clipped to 200.
  browser_->set_focus(clip(task_, 300) + " " + clip(left_line(progress_), 200));
  auto result = browser_->call({action.tool, action.arguments});
  if (!result) return tool_failed(action, result.error());
  // The screenshot goes to the observer and becomes the report's final screen.
  if (result->image) {
    observer_.screen(mode_, result->image->mime, result->image->data);
    final_screen_ = result->image;
  }
  std::string notes;
  // Updates the job's current URL and fetches site notes, which are non-empty only the first time
  // a host is seen.
  if (result->url) {
    observer_.location(*result->url);
    current_url_ = result->url;
    notes = site_notes_for(*result->url);
  }
  // The sign-in hint comes before the site notes. Both are guidance, so both reach the model
  // whole.
  std::string hint = looks_like_sign_in(result->text) ? kSignInHint : "";
  observation_ = fit_observation(result->text, hint + notes);
  record(action, clip(observation_, 160));
}

void JobRun::desktop_tool(const Action& action) {
  mode_ = "desktop";
  announce(action);
  // The desktop client is created lazily on the job's first desktop tool and reused after that.
  if (!desktop_) desktop_ = seams_.desktop();
  auto result = desktop_->call({action.tool, action.arguments});
  if (!result) return tool_failed(action, result.error());
  if (result->image) {
    observer_.screen(mode_, result->image->mime, result->image->data);
    final_screen_ = result->image;
    // Unlike the browser path, the raw image data is also kept in pending_image_.
    pending_image_ = result->image->data;
  }
  std::string hint = looks_like_sign_in(result->text) ? kSignInHint : "";
  // No URL and no site notes here, only the sign-in hint.
  observation_ = fit_observation(result->text, hint);
  record(action, clip(observation_, 160));
}

void JobRun::plugin_tool(const Action& action) {
  // The plugin's own tool name comes from the "tool" argument, not from action.tool.
  std::string tool = string_arg(action.arguments, "tool");
  // A describe failure becomes the observation directly, not through tool_failed, so no "error"
  // action reaches the observer and the Step carries the tool error text.
  if (action.tool == "plugin_describe") {
    mode_ = "browse";
    observer_.action(mode_, action.thought, "plugin_describe", tool);
    auto described = seams_.plugins->describe(tool);
    observation_ = described ? "Tool " + tool + ":\n" + described->dump(2, ' ', false, json::error_handler_t::replace)
                             : "tool error: " + described.error().long_form();
    record(action, clip(observation_, 160));
    return;
  }
  // A plugin call made during a coding job keeps mode "code"; otherwise the mode becomes "browse".
  if (mode_ != "code") mode_ = "browse";
  announce(action);
  // The plugin gets an empty object when the action's arguments are not an object or lack
  // "arguments". If the member is present, it is passed whatever its type.
  json arguments = json::object();
  if (action.arguments.is_object())
    if (auto it = action.arguments.find("arguments"); it != action.arguments.end()) arguments = *it;
  auto called = seams_.plugins->call(tool, arguments);
  if (!called) return tool_failed(action, called.error());
  // Plain truncation to the limit; plugin output gets no sign-in hint or site notes.
  observation_ = tools::truncate(*called, kObservationLimit);
  record(action, clip(observation_, 160));
}

void JobRun::coding_tool(const Action& action) {
  mode_ = "code";
  announce(action);
  // The lambda yields either text for the model or an error. VELMOR_TRY leaves the lambda with the
  // error, which then goes through tool_failed below.
  auto outcome = [&]() -> Result<std::string> {
    auto repos = code::Repos::open_default();
    // The exchange consumes the pending folder, so it is added at most once, even when upsert
    // fails.
    if (auto folder = std::exchange(register_folder_, std::nullopt)) {
      auto added = VELMOR_TRY(repos.upsert({"", *folder, string_arg(action.arguments, "test"), ""}));
      observer_.note("coder", "Added " + added.name + " (" + added.path + ") to your repos");
    }
    std::string named(core::trim(string_arg(action.arguments, "repo")));
    auto repo = repos.find(named);
    // A folder that is not one of the repos is not made one by a name the
    // task happens to mention: the coder would work somewhere else.
    bool folder_named = named.starts_with("/") || named.starts_with("~/");
    if (!repo && !folder_named) repo = repos.find(task_);
    // No repo found is not an error. The model gets guidance text as the observation and can retry
    // or ask.
    if (!repo) {
      auto all = repos.list();
      if (all.empty())
        return std::string(
            "No repos are set up. The person adds the folders velmor may work in under Settings "
            "\u2192 Coding \u2192 Repos. Tell them so with ask_user.");
      std::vector<std::string> names;
      for (const auto& r : all) names.push_back(r.name);
      return fmt::format("Which repo? Pass `repo` as one of: {}.", fmt::join(names, ", "));
    }

    if (action.tool == "repo_inspect") {
      std::string what = string_arg(action.arguments, "what");
      // An empty `what` means "status".
      auto output = VELMOR_TRY(seams_.coding->inspect(*repo, what.empty() ? "status" : what, observer_));
      return tools::truncate(output, kObservationLimit);
    }
    if (action.tool == "code_ship") {
      std::string title(core::trim(string_arg(action.arguments, "title")));
      // The title defaults to the task clipped to 70 characters; the body gets a fixed default.
      if (title.empty()) title = clip(task_, 70);
      std::string body = string_arg(action.arguments, "body");
      if (body.empty()) body = "Opened by velmor.";
      return seams_.coding->ship(repo->path, title, body);
    }

    std::string instruction(core::trim(string_arg(action.arguments, "instruction")));
    // An empty instruction returns guidance without picking or running any coder.
    if (instruction.empty())
      return std::string(
          "code_run needs `instruction`: what to change, in plain words, with any file names you "
          "know");
    auto coder = code::pick_coder();
    if (!coder) return coder.error();
    observer_.note("coder", "Handing this to " + coder->label + " in " + repo->name);
    // The "native" coder runs the built-in model and adds its tokens to side_. Any other coder is
    // delegated.
    auto run = VELMOR_TRY(coder->id == "native"
                              ? seams_.coding->native_run(*repo, instruction, observer_, side_)
                              : seams_.coding->delegate_run(*coder, *repo, instruction, observer_));
    std::string changes = core::trim(run.stat).empty() ? "(no file changes)" : run.stat;
    // The person wants the job to halt: no test run after it, and a run cut
    // short says nothing about how well the coder works.
    if (run.stopped)
      return fmt::format(
          "{} was stopped after {}s because the person stopped or paused the job.\nBranch: {} "
          "(nothing pushed)\nChanges:\n{}\n\nWhat it said:\n{}",
          coder->label, run.seconds, run.branch, changes, run.summary);
    std::string tests;
    // Without a test command, passed stays true, so the coder's record then depends only on
    // run.ok. A test command that cannot run counts as a failure.
    bool passed = true;
    if (!repo->test.empty()) {
      observer_.note("coder", "Running tests: " + repo->test);
      auto output = seams_.coding->inspect(*repo, "test", observer_);
      if (output) {
        tests = "Tests (" + repo->test + "):\n" + tools::truncate(*output, 3000);
        passed = code::tests_passed(*output);
      } else {
        tests = "Tests could not run: " + output.error().long_form();
        passed = false;
      }
    } else {
      tests = "Tests: no test command set for this repo (add one in Settings \u2192 Coding \u2192 Repos).";
    }
    (void)code::CoderRecord::record(code::CoderRecord::default_file(), coder->id, run.ok && passed,
                                    run.seconds);
    // Reports exit state, branch, changes, the coder's words and the tests, then tells the model
    // what to do next depending on the test result.
    return fmt::format(
        "{} finished in {}s ({}).\nBranch: {} (nothing pushed)\nChanges:\n{}\n\nWhat it said:\n{}\n\n{}"
        "\n\nNext: if the tests pass, done with a plain summary (what changed, branch, test result); "
        "if not, code_run again with what failed; code_ship only if the person asked for a PR (they "
        "will be asked first).",
        coder->label, run.seconds, run.ok ? "exit ok" : "exit not ok", run.branch, changes,
        run.summary, tests);
  }();
  // Taken on success and on error, so tokens the built-in coder used before a failure still count,
  // and side_ starts empty for the next coding step.
  tokens_ += side_.take();
  if (!outcome) return tool_failed(action, outcome.error());
  observation_ = *outcome;
  record(action, clip(observation_, 160));
}

}  // namespace velmor::op
