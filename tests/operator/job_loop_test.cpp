/*
 * Drives the job loop through the shared harness and checks what each job reports and what each
 * turn shows the model. The harness supplies a scripted model, fake browsers, a recording observer
 * and a fake sleeper. Each test queues model replies in order with reply or failure, then calls
 * run with a task and optional RunOptions. It then inspects the report's outcome variant, the
 * observer's recorded tools, notes and screens, the fake browsers' calls, and the text of numbered
 * turns. Memory lives under home/memory, so what one run learns is seen by later runs in the same
 * test, and several tests rely on that.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/files.h"
#include "core/utf8.h"
#include "mind/mind.h"
#include "operator/fakes.h"
#include "operator/job_prompt.h"

namespace velmor::op {
namespace {

using nlohmann::json;
using testing::LoopHarness;

// Adds access to the job memory, so a test can seed site notes before a run and check what a run
// stored afterwards.
class JobLoop : public LoopHarness {
 protected:
  // Builds a new Mind on the harness home's memory directory on each call, so each read reflects
  // what earlier runs in the test have absorbed.
  mind::Mind mind() const { return mind::Mind(home / "memory"); }
  // Stores the text as a site memory with confidence 0.8. The tests write it as "host: note", and
  // later turns show only the part after the host, under a heading that names the host.
  void store_site_note(const std::string& text) {
    mind::Reflection r;
    r.memories.push_back({"site", text, 0.8});
    ASSERT_TRUE(mind().absorb(r, std::nullopt));
  }
};

// Three turns (navigate, click, done) followed by one reflection reply. The fourth queued reply is
// consumed only because the job took more than one step; the learning test below shows that a
// one-step job is not reflected on.
TEST_F(JobLoop, NavigateClickDoneReportsEveryStepAndLearns) {
  // act takes the tool, its args, the thought, and a progress note. The thought is recorded as the
  // observer's action text, and the note's Left line later feeds the browser focus.
  model->reply(act("browser_navigate", {{"url", "https://shop.test/"}}, "open the shop", "done: -\n  Left: find price"));
  model->reply(act("browser_click", {{"element", "Price tab"}, {"ref", "e3"}}, "see prices"));
  model->reply(done("The kettle costs 40 dollars."));
  // The reflection reply holds one profile memory, which the report lists as "kind: text" and the
  // memory store keeps.
  model->reply(R"({"memories":[{"kind":"profile","text":"Name: Yorrin","confidence":0.9}],"procedure":null,"note":""})");
  auto report = run("find the kettle price");

  EXPECT_EQ(std::get<Done>(report.outcome).answer, "The kettle costs 40 dollars.");
  EXPECT_EQ(report.mode, "browse");
  // Every turn counts as a step, including the final done.
  EXPECT_EQ(report.steps, 3u);
  EXPECT_FALSE(report.stopped_early);
  EXPECT_EQ(observer->tools(), (std::vector<std::string>{"browser_navigate", "browser_click", "done"}));
  EXPECT_EQ(observer->actions[0].detail, "https://shop.test/");
  EXPECT_EQ(observer->actions[0].text, "open the shop");
  // Two locations for the two browser actions. The click leaves the URL unchanged and is still
  // recorded.
  EXPECT_EQ(observer->locations, (std::vector<std::string>{"https://shop.test/", "https://shop.test/"}));
  ASSERT_EQ(browsers->made.size(), 1u);
  EXPECT_EQ(browsers->made[0]->calls[1].args, (json{{"element", "Price tab"}, {"ref", "e3"}}));
  // The browser made for the job is closed exactly once when the job ends.
  EXPECT_EQ(browsers->made[0]->closed, 1);
  // turn(i) is the text sent on model turn i. The second turn opens with the progress note that
  // the first reply carried.
  EXPECT_TRUE(turn(1).starts_with("Your last progress note:\ndone: -\n  Left: find price\n\n"));
  EXPECT_NE(turn(1).find("Latest observation:\npage after browser_navigate\n\n"), std::string::npos);
  // The focus is the task and the line of the progress note that says what is left.
  EXPECT_EQ(browsers->made[0]->focuses[1], "find the kettle price   Left: find price");

  // Four calls: three turns and the reflection, whose counts are in the report.
  ASSERT_EQ(model->calls.size(), 4u);
  EXPECT_EQ(report.tokens.input_tokens, 40u);
  EXPECT_EQ(report.tokens.output_tokens, 20u);
  // remembered lists each stored memory as its kind, a colon and its text.
  EXPECT_EQ(report.remembered, (std::vector<std::string>{"profile: Name: Yorrin"}));
  ASSERT_EQ(mind().memories().size(), 1u);

  // The token split adds up to what was sent on the three turns.
  std::uint64_t sent = 0;
  // Only the first three calls are summed, because the reflection's prompt is not part of the
  // split.
  for (std::size_t i = 0; i < 3; ++i) {
    // Each system prompt and message is estimated separately and then added. The split only
    // matches exactly if the loop also counts per text before summing.
    sent += prompt_tokens(model->calls[i].system);
    for (const auto& m : model->calls[i].messages) sent += prompt_tokens(m.text);
  }
  const auto& s = report.split;
  EXPECT_EQ(s.steps, 3u);
  // The four parts together must equal everything sent. A nonzero log shows that the step history
  // is counted on the later turns.
  EXPECT_EQ(s.system + s.memory + s.log + s.observation, sent);
  EXPECT_GT(s.log, 0u);

  // The next job's prompt carries what was learned.
  observer = std::make_shared<testing::RecordingObserver>();
  model->reply(done("ok"));
  run("something else entirely");
  // Learned profile memories are appended at the very end of the system prompt, under the
  // quiet-use heading.
  EXPECT_TRUE(model->calls.back().system.ends_with(
      "\n\nWhat you know about this person (use quietly, do not recite):\n- [profile] Name: Yorrin\n"));
}

// Unparsable replies count toward a limit of three in a row. The queue holds plain text, JSON
// without a tool, a valid snapshot, then three bad replies, so the job ends on the sixth call.
TEST_F(JobLoop, ThreeUnparsableRepliesInARowEndTheJob) {
  model->reply("I think I will click the button.");
  model->reply(R"({"thought":"no tool"})");
  model->reply(act("browser_snapshot"));  // a valid reply resets the count
  model->reply("nope");
  model->reply("still nope");
  model->reply("never");
  auto report = run("check the page");
  EXPECT_EQ(std::get<Done>(report.outcome).answer,
            "I had to stop: I could not produce a valid next step three times in a row. Send the task "
            "again and I will start from the saved checkpoint.");
  EXPECT_TRUE(report.stopped_early);
  EXPECT_EQ(model->calls.size(), 6u);  // nothing learned from a job that gave up
  // The parse error is fed back as the next turn's observation, with the parser's message in
  // parentheses after "computer:" and a reminder of the required shape.
  EXPECT_NE(turn(1).find("Latest observation:\nYour reply was not a single JSON object (computer: no JSON "
                         "object in reply). Reply with exactly one JSON object in the required shape."),
            std::string::npos);
  // The second bad reply is valid JSON that lacks a tool, so it yields a different message from
  // the first.
  EXPECT_NE(turn(2).find("(computer: JSON action is missing tool)"), std::string::npos);
}

// Model call failures are retried, and each one is logged to stderr with its attempt number. After
// the third failure the job stops, and the answer quotes the error with its "inference:" prefix.
TEST_F(JobLoop, ModelFailingThreeTimesStopsWithItsError) {
  // failure queues an error for the next model call in place of a reply.
  for (int i = 0; i < 3; ++i) model->failure("compatible http 500: boom");
  ::testing::internal::CaptureStderr();
  auto report = run("find a flight");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::get<Done>(report.outcome).answer,
            "I had to stop: the model stopped answering (inference: compatible http 500: boom). "
            "Everything done so far is saved; send the task again to continue.");
  EXPECT_TRUE(report.stopped_early);
  EXPECT_NE(err.find("model call failed (attempt 1): inference: compatible http 500: boom\n"), std::string::npos);
  EXPECT_NE(err.find("model call failed (attempt 3): "), std::string::npos);
  using std::chrono::milliseconds;
  // The pauses grow by 600 ms per attempt: 600, 1200, 1800. That is one sleep for each of the
  // three failed attempts.
  EXPECT_EQ(sleeper->slept, (std::vector<milliseconds>{milliseconds(600), milliseconds(1200), milliseconds(1800)}));
}

// The first run shows that a single failure followed by a good reply is retried to success. The
// second run shows that a failure mentioning invalid_grant gets its own sign-in stop answer
// instead of the generic one.
TEST_F(JobLoop, ExpiredSignInHasItsOwnStopAndARetryCanRecover) {
  model->failure("x");
  model->reply(done("fine"));
  ::testing::internal::CaptureStderr();
  // One failure and then a done: the retry succeeds and the job answers normally.
  EXPECT_EQ(std::get<Done>(run("a").outcome).answer, "fine");
  for (int i = 0; i < 3; ++i) model->failure("chatgpt: invalid_grant");
  auto report = run("b");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::get<Done>(report.outcome).answer,
            "I had to stop: your ChatGPT sign-in has expired. Open Settings and choose Continue with "
            "ChatGPT again, then send the job once more.");
}

// A max_steps of zero is treated as one. The loop makes one model call, then ends with a StepLimit
// outcome whose summary is the last progress note.
TEST_F(JobLoop, StepLimitZeroActsAsOne) {
  model->reply(act("browser_snapshot", json::object(), "look", "done: looked | left: all"));
  RunOptions options;
  options.max_steps = 0;
  auto report = run("check", options);
  EXPECT_EQ(std::get<StepLimit>(report.outcome).summary, "done: looked | left: all");
  EXPECT_EQ(model->calls.size(), 1u);
}

// stop_after = 0 makes the observer ask to stop before any step, so no model call is made and the
// summary says nothing was done.
TEST_F(JobLoop, StopBeforeFirstStepAndSteerHandedOverOnce) {
  observer->stop_after = 0;
  auto stopped = run("anything");
  EXPECT_EQ(std::get<Stopped>(stopped.outcome).summary, "Nothing done yet.");
  EXPECT_TRUE(model->calls.empty());

  observer = std::make_shared<testing::RecordingObserver>();
  // A 600-character steer is cut to 500 characters plus an ellipsis in the prompt.
  observer->steers = {std::string(600, 's')};
  model->reply(act("browser_snapshot"));
  model->reply(done("ok"));
  run("anything");
  EXPECT_NE(turn(0).find("The person just added, mid-job: \"" + std::string(500, 's') +
                         "…\"\nFold that in and keep going.\n\n"),
            std::string::npos);
  // The steer is handed over once: it appears on the first turn and not on the next.
  EXPECT_EQ(turn(1).find("The person just added"), std::string::npos);
}

// The same click sent three times still runs all three times. Only the turn after the third click
// carries the repeat note; the turn after that does not.
TEST_F(JobLoop, ThirdIdenticalActionRunsAndCarriesTheRepeatNote) {
  for (int i = 0; i < 3; ++i) model->reply(act("browser_click", {{"element", "Next"}, {"ref", "e9"}}));
  model->reply(act("browser_snapshot"));
  model->reply(done("ok"));
  run("page through");
  // Three clicks plus the snapshot, so no identical action was skipped.
  EXPECT_EQ(browsers->made[0]->calls.size(), 4u);
  const std::string note =
      "Note: You have sent this exact action three times. It is not working. Take a snapshot to re-read "
      "the page, try a different element or route, or ask_user if you are stuck.\n\n";
  // turn(2) follows the second click and turn(3) the third, which is when the count reaches three.
  EXPECT_EQ(turn(2).find(note), std::string::npos);
  EXPECT_NE(turn(3).find(note), std::string::npos);
  EXPECT_EQ(turn(4).find(note), std::string::npos);  // shown once
}

TEST_F(JobLoop, SiteNotesOncePerHost) {
  store_site_note("shop.test: the search box is in the footer");
  model->reply(act("browser_navigate", {{"url", "https://www.shop.test/"}}));
  model->reply(act("browser_snapshot"));
  model->reply(done("ok"));
  // Every browser call returns the same page text and URL, so the host never changes between
  // steps.
  browsers->answer = [](const tools::ToolCall&) -> Result<tools::ToolResult> {
    return tools::ToolResult{"PAGE", "https://shop.test/a", std::nullopt};
  };
  run("buy on shop.test");
  EXPECT_EQ(observer->notes, (std::vector<std::string>{"site: Using what I know about shop.test"}));
  EXPECT_NE(turn(1).find("PAGE\n\nWhat you learned about shop.test in earlier jobs:\n- the search box is in the "
                         "footer\n\n\nNext action"),
            std::string::npos);
  // On the second turn on the same host, the observation carries only the page.
  EXPECT_NE(turn(2).find("Latest observation:\nPAGE\n\nNext action"), std::string::npos);
}

// A page of over 20000 characters is cut so that the whole observation is 12000 characters. The
// page text ends with an ellipsis, and the sign-in guidance and site notes that follow stay whole,
// so all the cutting comes out of the page.
TEST_F(JobLoop, LongPageKeepsSignInHintAndSiteNotesWhole) {
  store_site_note("shop.test: sign in with the blue button");
  // The page opens with sign-in wording and an Email textbox, and the appended guidance shows it
  // was treated as a sign-in page despite the cut.
  std::string page = "Please sign in. textbox \"Email\" " + std::string(20000, 'x');
  browsers->answer = [&](const tools::ToolCall&) -> Result<tools::ToolResult> {
    return tools::ToolResult{page, "https://shop.test/login", std::nullopt};
  };
  model->reply(act("browser_navigate", {{"url", "https://shop.test/login"}}));
  model->reply(done("ok"));
  run("log in to shop.test");
  const std::string guidance =
      "\n\n(This looks like a sign-in, verification-code or captcha page. Do not type credentials: call "
      "request_login {site, why} and the person will do it in this browser.)\n\nWhat you learned about "
      "shop.test in earlier jobs:\n- sign in with the blue button\n";
  std::string t = turn(1);
  // The observation sits between its heading and the closing "Next action" request; the request is
  // searched from the end.
  auto start = t.find("Latest observation:\n") + std::string("Latest observation:\n").size();
  auto end = t.rfind("\n\nNext action as one JSON object.");
  std::string observation = t.substr(start, end - start);
  EXPECT_TRUE(observation.ends_with("…" + guidance));
  // char_count counts UTF-8 characters, so the multi-byte ellipsis counts as one toward the 12000.
  EXPECT_EQ(core::char_count(observation), 12000u);
  EXPECT_TRUE(observation.starts_with("Please sign in."));
}

// A snapshot of one link per line, just under 11990 bytes, plus the site notes runs past the
// limit. The page is cut back at a line boundary and marked with an ellipsis on its own line.
TEST_F(JobLoop, ALongSnapshotMakingRoomForSiteNotesLosesWholeLines) {
  store_site_note("shop.test: the basket is at the top right");
  std::string page = "### Page\n- Page URL: https://shop.test/\n";
  // Lines are added until the page reaches 11990 bytes. All of it is ASCII, so bytes equal
  // characters.
  for (int i = 0; page.size() < 11990; ++i) page += fmt::format("- link \"Item {}\" [ref=f{}]\n", i, i);
  browsers->answer = [&](const tools::ToolCall&) -> Result<tools::ToolResult> {
    return tools::ToolResult{page, "https://shop.test/", std::nullopt};
  };
  model->reply(act("browser_navigate", {{"url", "https://shop.test/"}}));
  model->reply(done("ok"));
  run("buy a lamp on shop.test");
  std::string t = turn(1);
  auto start = t.find("Latest observation:\n") + std::string("Latest observation:\n").size();
  auto end = t.find("\n\nWhat you learned about shop.test", start);
  ASSERT_NE(end, std::string::npos);
  std::string shown = t.substr(start, end - start);
  ASSERT_TRUE(shown.ends_with("\n…")) << shown.substr(shown.size() - 80);
  // What remains before the ellipsis is an exact prefix of the page ending in a newline, so no
  // line was cut partway.
  EXPECT_TRUE(page.starts_with(shown.substr(0, shown.size() - std::string("…").size())));
}

// Each case makes every browser call fail with a computer error, then checks the next turn's
// observation and the observer's error action. Known setup errors are replaced with guidance. A
// long error keeps its page section whole while the error text itself is clipped to 390 characters
// plus an ellipsis.
TEST_F(JobLoop, ToolErrorsAreShownToTheModel) {
  struct Case {
    std::string error;
    std::string message;
  } cases[] = {
      {"Executable doesn't exist at /x/chromium", "the built-in browser is not set up yet. Open Settings or the "
                                                  "first-run steps and choose Set up built-in, or pair Chrome."},
      {"failed to start Playwright MCP (`npx @playwright/mcp`). No such file",
       "the browser helper could not start (Node/npx missing?). Install Node from https://nodejs.org/en/download "
       "and try again."},
      {std::string(500, 'e') + "\n\n### Page now (after the failed attempt)\n- button \"Go\"",
       "computer: " + std::string(390, 'e') + "…\n\n### Page now (after the failed attempt)\n- button \"Go\""},
  };
  // Each case gets a fresh model and observer, so turn(1) and actions refer to this case only. The
  // browsers fake carries over, with its answer replaced each time.
  for (const auto& c : cases) {
    model = std::make_shared<testing::ScriptedModel>();
    observer = std::make_shared<testing::RecordingObserver>();
    // The lambda refers to the current case and is replaced before the next case runs.
    browsers->answer = [&](const tools::ToolCall&) -> Result<tools::ToolResult> {
      return fail(Error::computer(c.error));
    };
    model->reply(act("browser_snapshot"));
    model->reply(done("ok"));
    run("look");
    // The case's raw error is streamed into the failure message, so a failing assertion names its
    // case.
    EXPECT_NE(turn(1).find("Latest observation:\ntool error: " + c.message + "\n\nNext"), std::string::npos) << c.error;
    ASSERT_GE(observer->actions.size(), 2u);
    EXPECT_EQ(observer->actions[1].tool, "error");
    EXPECT_EQ(observer->actions[1].text, "That did not work");
    // The observer's detail is the shown message clipped to 160 characters.
    EXPECT_EQ(observer->actions[1].detail, clip(c.message, 160));
  }
}

// An unknown tool name is answered with a list of every tool, grouped by kind, and that turn does
// not count as a step.
TEST_F(JobLoop, UnknownToolListsTheTools) {
  model->reply(act("browser_evaluate"));
  model->reply(done("ok"));
  auto report = run("look");
  EXPECT_NE(turn(1).find(
                "Latest observation:\n`browser_evaluate` is not a tool you have. Browser: browser_navigate, "
                "browser_read_page, browser_snapshot, browser_find, browser_click, browser_type, browser_fill_form, "
                "browser_select_option, browser_hover, browser_press_key, browser_navigate_back, browser_wait_for, "
                "browser_tabs, browser_take_screenshot. Desktop (after request_desktop): screenshot, left_click, "
                "right_click, double_click, move_cursor, type_text, press_key, hotkey, scroll, scroll_up, "
                "scroll_down. Plugins: plugin_describe, plugin_call. Code: code_run, repo_inspect, code_ship. "
                "Also: ask_user, request_login, request_desktop, done.\n\n"),
            std::string::npos);
  EXPECT_EQ(report.steps, 1u);  // only the done
}

// A one-step job is not reflected on; a resumed or confirmed one is. This job has fewer than six
// steps and recalled nothing, so the reflected procedure is kept only when the run is confirmed.
// Once kept, the procedure is recalled for a later job.
TEST_F(JobLoop, LearningNeedsTwoStepsOrAResumeAndKeepsProceduresForLongJobs) {
  const std::string reflection =
      R"({"memories":[{"kind":"fact","text":"Home airport is MRW"}],"procedure":{"title":"Check the kettle price","when":"price checks","steps":["open shop","read price","report"]},"note":""})";
  model->reply(done("quick"));
  run("one step job");
  EXPECT_EQ(model->calls.size(), 1u);  // not reflected on

  model->reply(done("quick"));
  model->reply(reflection);
  RunOptions resumed;
  resumed.resumed = true;
  // resumed lets a one-step job be reflected on, which uses the third model call.
  auto report = run("one step job", resumed);
  EXPECT_EQ(model->calls.size(), 3u);
  // Fewer than 6 steps, not confirmed, nothing recalled: the procedure is dropped.
  EXPECT_EQ(report.remembered, (std::vector<std::string>{"fact: Home airport is MRW"}));

  model->reply(done("quick"));
  model->reply(reflection);
  RunOptions confirmed;
  confirmed.confirmed = true;
  // confirmed keeps the procedure even though the job is short.
  report = run("one step job", confirmed);
  EXPECT_EQ(report.remembered,
            (std::vector<std::string>{"fact: Home airport is MRW", "procedure: Check the kettle price"}));

  // The procedure is recalled for the next similar job and named in the report.
  model->reply(done("quick"));
  // The recalled procedure is named by title in the report and in an observer note. The report
  // also gives its id, starting "p_", and its plan goes into the first message.
  report = run("check the kettle price");
  EXPECT_EQ(report.recalled, "Check the kettle price");
  EXPECT_TRUE(report.procedure && report.procedure->starts_with("p_"));
  EXPECT_EQ(observer->notes.front(), "recall: Starting from what I learned last time: Check the kettle price");
  EXPECT_NE(model->calls.back().messages.front().text.find("Plan from last time"), std::string::npos);
}

// A reflection reply that is not JSON is logged to stderr and skipped. The job's answer stands,
// and nothing is remembered.
TEST_F(JobLoop, ReflectionFailureLeavesTheAnswer) {
  model->reply(act("browser_snapshot"));
  model->reply(done("all good"));
  model->reply("not json at all");
  ::testing::internal::CaptureStderr();
  auto report = run("look twice");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::get<Done>(report.outcome).answer, "all good");
  EXPECT_NE(err.find("reflection skipped: inference: reflection was not JSON\n"), std::string::npos);
  EXPECT_TRUE(report.remembered.empty());
}

// With a session set, a job that stops for a question parks its browser under the session id at
// its last URL without closing it. A continuation run takes that browser over, tells the model it
// is still there, and closes it when done.
TEST_F(JobLoop, SessionBrowserIsParkedWhenThePersonIsNeededAndTakenOverLater) {
  session = "s_1";
  model->reply(act("browser_navigate", {{"url", "https://shop.test/cart"}}));
  model->reply(act("ask_user", {{"question", "Which size?"}}));
  browsers->answer = [](const tools::ToolCall&) -> Result<tools::ToolResult> {
    return tools::ToolResult{"cart", "https://shop.test/cart", std::nullopt};
  };
  auto report = run("buy a kettle");
  EXPECT_EQ(std::get<NeedsPerson>(report.outcome).kind, "question");
  ASSERT_EQ(browsers->parked.count("s_1"), 1u);
  EXPECT_EQ(browsers->parked["s_1"].url, "https://shop.test/cart");
  EXPECT_EQ(browsers->made[0]->closed, 0);

  RunOptions next;
  next.continuation = true;
  model->reply(done("Bought the large one."));
  run("large", next);
  // The resume note names the host taken from the parked URL.
  EXPECT_EQ(observer->notes.back(), "resume: Picking up where I stopped, still on shop.test");
  // Turn numbering counts every call on the same scripted model. The continuation's first turn is
  // therefore turn(2), after the first job's two turns.
  EXPECT_NE(turn(2).find("Latest observation:\nYou are continuing a job you stopped partway. The browser is still "
                         "open on https://shop.test/cart, exactly where you left it: nothing was lost. Start with "
                         "browser_snapshot (not browser_navigate) and carry on from there."),
            std::string::npos);
  EXPECT_EQ(browsers->made.size(), 1u);  // the parked one, no new browser
  EXPECT_EQ(browsers->made[0]->closed, 1);

  // A job that does not continue drops whatever the session had parked.
  model->reply(done("x"));
  run("new job");
  EXPECT_EQ(browsers->dropped, (std::vector<std::string>{"s_1", "s_1"}));
}

// Screenshots cost tens of milliseconds per action: the browser takes them
// only for an observer that shows them, the parked one taken over included.
TEST_F(JobLoop, BrowserTakesScreenshotsOnlyForAnObserverThatShowsThem) {
  // Each pass parks a fresh browser and runs a continuation, so the only browser used is the
  // parked one. Its screenshots list records the single setting it was given.
  session = "s_1";
  for (bool shown : {true, false}) {
    observer->screens_shown = shown;
    // made is cleared first, so the browser from fresh is the only entry checked.
    browsers->made.clear();
    browsers->park("s_1", browsers->fresh(), "https://shop.test/");
    model->reply(done("x"));
    RunOptions options;
    options.continuation = true;
    run("carry on", options);
    ASSERT_EQ(browsers->made.size(), 1u);
    EXPECT_EQ(browsers->made[0]->screenshots, std::vector<bool>{shown});
  }
}

// A desktop action's screenshot is attached as an image to the next turn's last message only. It
// is also passed to the observer with its MIME type and kept as the report's final screen, and the
// mode becomes desktop.
TEST_F(JobLoop, DesktopScreenshotGoesToTheNextTurn) {
  model->reply(act("left_click", {{"x", 10}, {"y", 20}}, "click the icon"));
  model->reply(done("clicked"));
  RunOptions options;
  options.desktop_allowed = true;
  auto report = run("open the app", options);
  EXPECT_EQ(desktop_calls->size(), 1u);
  EXPECT_EQ(report.mode, "desktop");
  // calls[1] is the turn after the click; calls[0], the first turn, carries no image.
  EXPECT_EQ(model->calls[1].messages.back().image, "UE5H");
  EXPECT_FALSE(model->calls[0].messages.back().image);
  EXPECT_EQ(observer->screens, (std::vector<std::string>{"image/png UE5H"}));
  ASSERT_TRUE(report.final_screen);
  EXPECT_EQ(report.final_screen->data, "UE5H");
}

}  // namespace
}  // namespace velmor::op
