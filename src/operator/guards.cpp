// The checks an action passes before it runs: the spend cap, the answer
// check, hand-offs to the person, the desktop lock, the shell refusal,
// approval of what cannot be undone, and the repeated-action note.
#include <fmt/format.h>

#include <array>
#include <sstream>
#include <system_error>

#include "code/code.h"
#include "core/environment.h"
#include "core/utf8.h"
#include "operator/irreversible.h"
#include "operator/job_prompt.h"
#include "operator/job_run.h"
#include "tools/browser_args.h"
#include "tools/page_reading.h"
#include "tools/snapshot_targets.h"

namespace velmor::op {

namespace {

using nlohmann::json;

// Lower-cased first word of typed text that marks it as a shell command; compared whole, so
// "catalog" or "gitk" do not match.
constexpr std::array<std::string_view, 46> kShellWords{
    "git",   "cd",   "ls",     "pwd",  "cat",     "rm",   "mv",    "cp",    "sudo",  "npm",
    "npx",   "pnpm", "yarn",   "cargo", "python", "python3", "pip", "pip3", "node",  "make",
    "brew",  "curl", "wget",   "ssh",  "chmod",   "chown", "kill", "pkill", "find",  "grep",
    "sed",   "awk",  "echo",   "export", "bash",  "sh",   "zsh",   "docker", "kubectl", "gh",
    "open",  "touch", "mkdir", "rmdir", "tar",    "unzip"};
// Joiners with their surrounding spaces, searched for anywhere in the typed text.
constexpr std::array<std::string_view, 4> kShellJoiners{" && ", " | ", " > ", " ; "};
// Substrings of the lower-cased task that mark it as research; "summar" covers both summary and
// summarize.
constexpr std::array<std::string_view, 14> kResearchWords{
    "research", "summar",   "compare",  "comparison", "find out", "what are",      "explain",
    "overview", "report",   "review",   "survey",     "list the", "pros and cons", "options"};
// Filler words that, in an answer under 15 words, count as giving no findings.
constexpr std::array<std::string_view, 5> kEmptyAnswerWords{"complete", "finished", "done",
                                                            "see above", "as requested"};

constexpr const char* kThinAnswerNote = "Asked for the findings, not just \"done\"";
constexpr const char* kRepeatNote =
    "You have sent this exact action three times. It is not working. Take a snapshot to re-read "
    "the page, try a different element or route, or ask_user if you are stuck.";

// Plain substring search; callers lower-case the text first where case should not matter.
template <std::size_t N>
bool contains_any(const std::string& lower, const std::array<std::string_view, N>& words) {
  for (auto w : words)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

// Whitespace-separated words, used for the answer's word count and the typed text's first word.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Shown to the person when asking approval and kept as pending_action_; its first word is what a
// named approval must match.
std::string pending_text(const Action& action) {
  return action.tool + " " + tools::brief_args(action.arguments);
}

}  // namespace

// Runs the checks in a fixed order and stops at the first that does not pass. The spend cap comes
// first, so no action but done runs past the budget; the desktop check comes after request_desktop
// so that tool is handled before other desktop tools are skipped. The repeat note is set only for
// an action that passed every check.
JobRun::Check JobRun::apply_guards(const Action& action) {
  for (auto check : {&JobRun::spend_cap, &JobRun::finish_or_send_back, &JobRun::ask_user,
                     &JobRun::request_login, &JobRun::request_desktop}) {
    if (auto verdict = (this->*check)(action); verdict != Check::Pass) return verdict;
  }
  // Skip rather than End: the model gets the observation and the job goes on.
  if (is_desktop_tool(action.tool) && !options_.desktop_allowed) {
    observation_ =
        "Desktop tools need the person's OK first. Call request_desktop (with your reason in "
        "`thought`) or stay in the browser.";
    return Check::Skip;
  }
  // Shell refusal comes before approval, so a refused command never reaches the person as a
  // question.
  for (auto check : {&JobRun::shell_refusal, &JobRun::approval}) {
    if (auto verdict = (this->*check)(action); verdict != Check::Pass) return verdict;
  }
  repeated_action(action);
  return Check::Pass;
}

// Passes with no budget, a zero or negative one, or a done action, so a job can always finish.
// Otherwise the tokens so far are priced, and once spending reaches the cap the job ends asking
// the person whether to keep going.
JobRun::Check JobRun::spend_cap(const Action& action) {
  if (!options_.budget_usd || *options_.budget_usd <= 0 || action.tool == "done") return Check::Pass;
  // Past 199,999 input tokens the long-context price applies, so 200,000 tokens is priced as Long.
  auto context = tokens_.input_tokens > 199'999 ? model::ContextLength::Long : model::ContextLength::Normal;
  double spent = model::cost(tokens_, seams_.price(context));
  if (spent < *options_.budget_usd) return Check::Pass;
  observer_.action(mode_, "Reached the spend cap for this job", "budget", fmt::format("${:.2f}", spent));
  record(action, "paused at the spend cap");
  // Spending is shown in dollars with two decimals, so 3.456 reads $3.46, with the step count and
  // at most 160 characters of progress.
  ending_ = NeedsPerson{"budget", fmt::format("This job has used ${:.2f} of your plan so far ({} steps). "
                                              "Progress: {}. Keep going?",
                                              spent, steps_.size(), clip(progress_, 160))};
  return Check::End;
}

// A thin done answer is sent back once per job; after that, or when the action carries a result,
// done always ends the job.
JobRun::Check JobRun::finish_or_send_back(const Action& action) {
  if (action.tool != "done") return Check::Pass;
  auto words = words_of(action.answer);
  // Only after three or more steps and for answers of at most 59 words; an early done or a long
  // answer is accepted as it is.
  if (!thin_answer_asked_ && !action.result && steps_.size() >= 3 && words.size() <= 59) {
    std::string lower_answer = core::to_lower(action.answer);
    // Thin when the task reads as research whatever the answer says, when the answer is empty, or
    // when it has under 15 words and contains a filler word.
    bool thin = contains_any(core::to_lower(task_), kResearchWords) || action.answer.empty() ||
                (words.size() < 15 && contains_any(lower_answer, kEmptyAnswerWords));
    if (thin) {
      thin_answer_asked_ = true;
      observer_.note("answer", kThinAnswerNote);
      record(action, "answer too thin; asked for the findings");
      observation_ =
          "Not finished: your `answer` was \"" + clip(action.answer, 120) +
          "\", and that is all the person will ever see of this job. Write the findings themselves "
          "in `answer`: what you found on each page, the key facts, names and numbers, and what it "
          "adds up to, in plain sentences for the person (several paragraphs are fine). Put the "
          "sources in `result` as {\"kind\":\"links\",\"items\":[{\"title\":\u2026,\"url\":\u2026}]}. "
          "Then call done again. Use what you already read; do not browse more unless something is "
          "missing.";
      return Check::Skip;
    }
  }
  observer_.action(mode_, action.thought, "done", clip(action.answer, 160));
  // An empty answer that reaches this point is replaced by a summary of the progress and steps.
  std::string answer = action.answer.empty() ? summarize(progress_, steps_) : action.answer;
  record(action, "finished");
  result_ = action.result;
  ending_ = Done{answer};
  return Check::End;
}

JobRun::Check JobRun::ask_user(const Action& action) {
  if (action.tool != "ask_user") return Check::Pass;
  std::string question = string_arg(action.arguments, "question");
  // Without a question argument the thought is used as the question, which may itself be empty.
  if (question.empty()) question = action.thought;
  observer_.action(mode_, action.thought, "ask_user", clip(question, 160));
  record(action, "asked the person");
  ending_ = NeedsPerson{"question", question};
  return Check::End;
}

bool JobRun::chrome_browser() const {
  // A browser already running keeps its back end whatever connects or
  // leaves later; the person can only sign in where the job's page is.
  if (browser_ && browser_->started()) return browser_->own_chrome();
  // One not started yet takes the person's Chrome by this same rule.
  return seams_.browsers->bridge_connected() && core::get_env("VELMOR_BROWSER") != "playwright";
}

// The site falls back to the current page's host, then to "this site". The wording depends on
// chrome_browser, because the person can sign in only in a browser they can see.
JobRun::Check JobRun::request_login(const Action& action) {
  if (action.tool != "request_login") return Check::Pass;
  std::string site = string_arg(action.arguments, "site");
  if (site.empty() && current_url_)
    if (auto host = mind::host_of(*current_url_)) site = *host;
  if (site.empty()) site = "this site";
  std::string why(core::trim(string_arg(action.arguments, "why")));
  std::string reason = why.empty() ? "" : " (" + why + ")";
  observer_.action(mode_, action.thought, "request_login", site);
  record(action, "stopped for the person to sign in");
  std::string question =
      chrome_browser()
          ? site + " needs you to sign in" + reason +
                ". The page is open in the velmor window in your Chrome: sign in there (velmor "
                "never types passwords or codes), then tell me you are done and I will carry on."
          : site + " needs you to sign in" + reason +
                ", and the built-in browser is not one you can see. Connect your Chrome in Settings "
                "so velmor works in your own signed-in browser, then say you are done; or skip this "
                "site.";
  ending_ = NeedsPerson{"login", question};
  return Check::End;
}

JobRun::Check JobRun::request_desktop(const Action& action) {
  if (action.tool != "request_desktop") return Check::Pass;
  // Asking again once the desktop is allowed only returns a hint; the job is not paused.
  if (options_.desktop_allowed) {
    observation_ = "The desktop is already allowed. Use a desktop tool directly.";
    return Check::Skip;
  }
  observer_.action(mode_, action.thought, "request_desktop", std::nullopt);
  record(action, "asked to use the Mac");
  ending_ = NeedsPerson{"desktop", "velmor wants to use the pointer and keyboard on this Mac: " +
                                       clip(action.thought, 200) + ". Allow it?"};
  return Check::End;
}

// Only type_text is checked. Text is a shell command when its lower-cased first word is in
// kShellWords, when it contains a joiner, or when it starts with "/": "ls -la" and "Hello | world"
// are refused, "list the files" is not.
JobRun::Check JobRun::shell_refusal(const Action& action) {
  if (action.tool != "type_text") return Check::Pass;
  std::string text(core::trim(string_arg(action.arguments, "text")));
  if (text.empty()) return Check::Pass;
  auto words = words_of(text);
  std::string first = words.empty() ? "" : core::to_lower(words.front());
  bool shell = std::find(kShellWords.begin(), kShellWords.end(), first) != kShellWords.end() ||
               contains_any(text, kShellJoiners) || text.starts_with("/");
  if (!shell) return Check::Pass;
  observer_.action(mode_, action.thought, "error", "shell command via the desktop, refused");
  record(action, "refused: shell command via the desktop");
  observation_ =
      "Refused: that is a shell command typed into a terminal. velmor never runs commands through "
      "the desktop. For code changes use code_run (a coder works in an allowed repo); to look at a "
      "repo use repo_inspect; if no repo is set up, ask_user to add the folder under Settings \u2192 "
      "Coding \u2192 Repos.";
  return Check::Skip;
}

// Gives the expanded path when a coding tool names, by an absolute or ~/ path, a git working
// directory not among the registered repos; any other repo value, a registered name included,
// gives nothing.
std::optional<std::string> JobRun::unregistered_folder(const Action& action) const {
  if (!is_coding_tool(action.tool)) return std::nullopt;
  std::string repo(core::trim(string_arg(action.arguments, "repo")));
  if (!repo.starts_with("/") && !repo.starts_with("~/")) return std::nullopt;
  std::string path = code::expand_home(repo);
  std::error_code ec;
  // Filesystem errors go into ec and count as not a repository instead of throwing.
  if (!std::filesystem::is_directory(path, ec) || !std::filesystem::exists(std::filesystem::path(path) / ".git", ec))
    return std::nullopt;
  if (code::Repos::open_default().find(repo)) return std::nullopt;
  return path;
}

// Desktop clicks and key presses are judged only by the element the model names, navigation by its
// address. For browser tools the model's description counts first for clicks and keys, then the
// names of the targets on the last snapshot decide, and the model's words are used only when no
// targets could be resolved.
bool JobRun::acts_irreversibly(const Action& action) {
  const std::string& tool = action.tool;
  json args = action.arguments.is_object() ? action.arguments : json::object();
  bool names_act = names_irreversible_act(string_arg(args, "element"));
  if (tool == "left_click" || tool == "double_click" || tool == "press_key") return names_act;
  if (tool == "browser_navigate") return navigation_sends(action);
  if (tool != "browser_click" && tool != "browser_type" && tool != "browser_select_option" &&
      tool != "browser_fill_form" && tool != "browser_press_key")
    return false;
  json normalized = tools::normalize_browser_args(tool, args);
  // Typing without submit sends nothing, so it is never held.
  if (tool == "browser_type" && !normalized.value("submit", false)) return false;
  // The model's own description of a click or key press still counts; what
  // the page shows decides past it.
  if ((tool == "browser_click" || tool == "browser_press_key") && names_act) return true;
  // With no browser an empty snapshot is passed to the target lookup.
  std::string page = browser_ ? browser_->page_snapshot() : "";
  if (auto targets = tools::action_targets(page, tool, args))
    return std::any_of(targets->begin(), targets->end(),
                       [](const std::string& name) { return names_irreversible_act(name); });

  // Not on the page as last seen: judged by the model's words.
  if (tool == "browser_press_key")
    return string_arg(normalized, "key") == "Enter" && page_has_enter_phrase(core::to_lower(observation_));
  // For typing, selecting and form filling the model's element words still count once the page
  // resolved no targets.
  if (names_act) return true;
  std::vector<std::string> words;
  // A selection is judged by the option values chosen.
  if (tool == "browser_select_option")
    for (const auto& v : normalized["values"]) words.push_back(v.get<std::string>());
  if (tool == "browser_fill_form")
    for (const auto& field : normalized["fields"]) {
      // What is typed into a text field is never an act; a list's choice is.
      if (field["type"] == "textbox") continue;
      words.push_back(field["name"].get<std::string>());
      if (field["type"] == "combobox") words.push_back(field["value"].get<std::string>());
    }
  return std::any_of(words.begin(), words.end(),
                     [](const std::string& w) { return names_irreversible_act(w); });
}

// Navigation is held when the address carries a remembered fact not already in the task, when the
// address itself names an act, or when a link to it on the current page is named as one.
bool JobRun::navigation_sends(const Action& action) {
  json normalized = tools::normalize_browser_args("browser_navigate", action.arguments);
  std::string url = string_arg(normalized, "url");
  if (url.empty()) return false;
  std::vector<std::string> facts;
  // Memories of kind site are left out of the facts.
  for (const auto& memory : recall_.memories)
    if (memory.kind != "site") facts.push_back(memory.text);
  if (address_holds_fact(url, facts, task_) || address_names_irreversible_act(url)) return true;
  if (!browser_) return false;
  auto links = tools::links_to(browser_->page_snapshot(), url);
  return std::any_of(links.begin(), links.end(),
                     [](const std::string& name) { return names_irreversible_act(name); });
}

// Holds an action flagged irreversible by the model, any code_ship, a gated plugin tool, work in
// an unregistered folder, or an act judged irreversible. A held action passes only on an unused
// named approval or a blanket one; both are used up here.
JobRun::Check JobRun::approval(const Action& action) {
  auto folder = unregistered_folder(action);
  const std::string& tool = action.tool;
  bool held = action.irreversible || tool == "code_ship" ||
              (tool == "plugin_call" && seams_.plugins->is_gated(string_arg(action.arguments, "tool"))) ||
              folder.has_value() || acts_irreversibly(action);
  if (!held) return Check::Pass;

  std::string pending = pending_text(action);
  // A named approval matches by its first space-separated word only: "browser_click e12" lets the
  // next held browser_click through whatever its arguments.
  bool named = options_.approved && !approval_used_ &&
               options_.approved->substr(0, options_.approved->find(' ')) == tool;
  if (named || blanket_approval_) {
    approval_used_ = true;
    blanket_approval_ = false;
    // An approval for an action with no folder leaves register_folder_ empty.
    register_folder_ = folder;
    return Check::Pass;
  }
  observer_.action(mode_, action.thought, "confirm", pending);
  record(action, "stopped to ask first");
  pending_action_ = pending;
  // A folder question asks to add the repo; any other shows up to 220 characters of thought and
  // the pending text.
  std::string question =
      folder ? "Allow velmor to work in " + *folder +
                   "? It will be added to your repos (Settings \u2192 Coding) and the coder will only "
                   "ever touch files inside it. Nothing is pushed without asking again."
             : "Before I do this: " + clip(action.thought, 220) + ". (" + pending + ") Go ahead?";
  ending_ = NeedsPerson{"action", question};
  return Check::End;
}

// The note is set when this action's signature equals both of the last two steps, so the third
// identical action in a row gets it; the action still runs.
void JobRun::repeated_action(const Action& action) {
  if (steps_.size() < 2) return;
  std::string signature = Step::from_action(action, "").signature;
  if (steps_[steps_.size() - 1].signature == signature && steps_[steps_.size() - 2].signature == signature)
    note_ = kRepeatNote;
}

}  // namespace velmor::op
