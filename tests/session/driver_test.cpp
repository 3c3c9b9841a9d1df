/*
 * Drives whole jobs through a session hub with a scripted runner and checks what a finished,
 * failed, paused or stopped run leaves behind. That covers the event log, the session totals, the
 * report and screenshot files in the session folder, the journal in the home memory, and the
 * budget passed to the next run. Each SessionTest builds a hub with make_hub around a lambda that
 * plays the runner, starts work with create or send, and waits with wait_idle before reading a
 * copy of the session. Gate tests hold the runner mid-run so that send, pause or stop land while
 * the job is still running. The last tests call report_markdown, failure_message and
 * job_budget_usd directly.
 */
#include "core/encoding.h"
#include "core/files.h"
#include "mind/mind.h"
#include "session_fixture.h"

namespace velmor::session::testing {
namespace {

// Opens the memory kept under the test home so the journal written by a finished job can be read
// back; each call builds a fresh Mind over what is on disk at that moment.
mind::Mind home_mind(const velmor::testing::TempDir& home) { return mind::Mind(home / "memory"); }

// The runner emits two actions and two screens; screens add no events, so the log is user, two
// actions, reply, two memories and checkpoint.
TEST_F(SessionTest, AFinishedJobLeavesReplyReportScreenshotJournalAndCost) {
  // 600 characters is over the 500 that report_markdown needs, so this reply gets a report file.
  const std::string reply(600, 'r');
  auto hub = make_hub([&](const RunCall&, op::Observer& observer) {
    observer.action("browse", "Open the shop", "browser_navigate", std::string("https://shop.example/"));
    // Screens go through b64 because the hub decodes them; only the last one becomes the saved
    // final screenshot.
    observer.screen("browse", "image/png", b64("first png"));
    observer.action("browse", "Read it", "browser_snapshot", std::nullopt);
    observer.screen("browse", "image/png", b64("last png"));
    op::RunReport out = done_reply(reply);
    out.result = json{{"kind", "links"},
                      {"items", json::array({"https://a.example/", {{"url", "https://b.example/"}, {"title", "B"}}})}};
    out.recalled = "Compare shops";
    out.remembered = {"fact: the person likes   window seats", std::string(400, 'm')};
    out.episode_id = "ep_7";
    out.tokens = model::TokenUse{1000, 0, 100, false};
    // The split is copied into the reply detail and into the session totals, checked below through
    // detail["split"] and s.split.
    out.split = op::TokenSplit{.system = 600, .memory = 100, .log = 200, .observation = 100, .steps = 2};
    return Result<op::RunReport>(out);
  });
  auto id = hub.create("Compare two shops");
  ASSERT_TRUE(id);
  ASSERT_TRUE(hub.wait_idle(10s));

  Session s = copy_of(hub, *id);
  ASSERT_EQ(s.events.size(), 7u);  // user, 2 actions, reply, 2 memories, checkpoint
  // Index 3 holds seq 4 because seq numbering starts at 1.
  const Event& r = s.events[3];
  EXPECT_EQ(r.seq, 4u);
  EXPECT_EQ(r.kind, "reply");
  EXPECT_EQ(r.mode, "browse");
  EXPECT_EQ(r.text, reply);
  EXPECT_EQ(r.episode_id, "ep_7");
  // The xAI list price when no model is configured: $2 in, $6 out per million.
  ASSERT_TRUE(r.cost_usd);
  // Worked through: 1000 input tokens at $2 per million is 0.002 and 100 output tokens at $6 per
  // million is 0.0006, so 0.0026 for the reply and for the session.
  EXPECT_DOUBLE_EQ(*r.cost_usd, 0.0026);
  EXPECT_DOUBLE_EQ(s.cost_usd, 0.0026);
  const json detail = json::parse(r.detail);
  // Both file names carry the reply event's seq, 4.
  EXPECT_EQ(detail["report"], "report-4.md");
  EXPECT_EQ(detail["screenshot"], "final-4.png");
  EXPECT_EQ(detail["recalled"], "Compare shops");
  EXPECT_EQ(detail["result"]["kind"], "links");
  EXPECT_EQ(detail["split"]["steps"], 2);
  // No procedure is set on the report, so the reply detail gets no improvement entry.
  EXPECT_FALSE(detail.contains("improvement"));
  EXPECT_EQ(s.events[4].kind, "memory");
  // Memory texts are kept as given, inner runs of spaces included.
  EXPECT_EQ(s.events[4].text, "fact: the person likes   window seats");
  // The 400-character memory is cut to 300 characters followed by an ellipsis.
  EXPECT_EQ(s.events[5].text, std::string(300, 'm') + "\u2026");
  EXPECT_EQ(s.events[6].kind, "checkpoint");
  EXPECT_EQ(s.events[6].text, "Checkpoint 3 saved.");
  // The session checkpoint count matches the number in the checkpoint event text.
  EXPECT_EQ(s.checkpoint, 3u);
  EXPECT_EQ(s.actions, 2u);
  EXPECT_EQ(s.input_tokens, 1000u);
  EXPECT_EQ(s.output_tokens, 100u);
  EXPECT_EQ(s.split.system, 600u);
  EXPECT_EQ(s.status, Status::Idle);
  // After a finished job the session has no current task and no mode.
  EXPECT_FALSE(s.current);
  EXPECT_FALSE(s.mode);

  const fs::path folder = sessions_dir() / *id;
  EXPECT_EQ(*core::read_file(folder / "final-4.png"), "last png");
  // Report layout: the session title as heading, the reply, a Sources list built from the links
  // result where a bare URL serves as its own title, and a closing byline.
  EXPECT_EQ(*core::read_file(folder / "report-4.md"),
            "# Compare two shops\n\n" + reply +
                "\n\n## Sources\n\n- [https://a.example/](https://a.example/)\n- [B](https://b.example/)\n"
                "\n_Written by velmor._\n");
  auto journal = home_mind(home_).journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].session, *id);
  EXPECT_EQ(journal[0].title, "Compare two shops");
  EXPECT_EQ(journal[0].report, "report-4.md");
  // The gist is the whole 600-character reply here.
  EXPECT_EQ(journal[0].gist, reply);

  // The next job of the session replaces its journal entry.
  ASSERT_TRUE(hub.send(*id, "Again"));
  ASSERT_TRUE(hub.wait_idle(10s));
  // The second run finishes the same way, yet the journal still holds one entry for this session.
  EXPECT_EQ(home_mind(home_).journal().size(), 1u);
  // The second run's history holds the first turn as a "User:" line and a "velmor:" line, so the
  // runner sees the earlier reply.
  EXPECT_EQ(runner_->calls()[1].history, "User: Compare two shops\nvelmor: " + reply);
}

// None of these three cases may write a report or a journal entry even though the 2000-character
// reply is long: a chat turn, and two browse runs cut short.
TEST_F(SessionTest, ChatTurnsAndCutShortJobsAreNotReportedButKeepTheirScreenshot) {
  struct Case {
    std::string mode;
    bool stopped_early;
    // When set, the run's own final screen is saved instead of the last screen the observer saw.
    std::optional<tools::Image> final_screen;
    // Expected screenshot file name; the svg case takes its extension from the mime type, and an
    // empty string means none is saved, as for the jpeg whose data is not base64.
    std::string screenshot;
  } cases[] = {
      {"chat", false, std::nullopt, "final-2.png"},
      {"browse", true, tools::Image{"image/svg+xml", b64("<svg/>")}, "final-2.svg"},
      {"browse", true, tools::Image{"image/jpeg", "not base64!"}, ""},
  };
  // The reply has seq 2 (the user event is 1 and no actions are recorded), so screenshots are
  // named final-2.
  for (const auto& c : cases) {
    auto hub = make_hub([&](const RunCall&, op::Observer& observer) {
      // In the chat case this observed png is the one saved, as final-2.png.
      observer.screen("browse", "image/png", b64("png"));
      op::RunReport out = done_reply(std::string(2000, 'x'), c.mode);
      out.stopped_early = c.stopped_early;
      out.final_screen = c.final_screen;
      // An id never written to the procedures file in this test.
      out.procedure = "p_unknown";
      return Result<op::RunReport>(out);
    });
    auto id = hub.create("Tell me a long story");
    ASSERT_TRUE(id);
    ASSERT_TRUE(hub.wait_idle(10s));
    Session s = copy_of(hub, *id);
    // With no reply event the detail counts as empty; otherwise the reply sits at index 1, right
    // after the user event.
    const std::string detail = texts_of(s, "reply").empty() ? "" : s.events[1].detail;
    const json d = detail.empty() ? json::object() : json::parse(detail);
    EXPECT_FALSE(d.contains("report")) << c.mode;
    EXPECT_EQ(d.value("screenshot", ""), c.screenshot) << c.mode;
    EXPECT_FALSE(fs::exists(sessions_dir() / *id / "report-2.md"));
    // The journal stays empty in all three cases.
    EXPECT_TRUE(home_mind(home_).journal().empty());
  }
}

TEST_F(SessionTest, ARepeatedProcedureShowsItsImprovement) {
  // One earlier run of the procedure is stored with 9 steps, so this job counts as run 2 and its
  // first_steps is 9.
  mind::Procedure p;
  p.id = "p_0000000001";
  p.title = "Order coffee beans";
  p.created_at = "2026-01-01T00:00:00+00:00";
  p.runs = {mind::Run{"2026-01-01T00:00:00+00:00", 9, 0.5, std::nullopt}};
  ASSERT_TRUE(mind::write_list(home_mind(home_).procedures_file(), std::vector<mind::Procedure>{p}));

  auto hub = make_hub([&](const RunCall&, op::Observer& observer) {
    // Four actions become the steps count in the improvement.
    for (int i = 0; i < 4; ++i) observer.action("browse", "step", "browser_click", std::string("x"));
    op::RunReport out = done_reply("Ordered.");
    out.procedure = p.id;
    // 10,000 output tokens at $6 per million is $0.06, the usd checked below.
    out.tokens = model::TokenUse{0, 0, 10'000, false};  // $0.06
    return Result<op::RunReport>(out);
  });
  auto id = hub.create("Order coffee beans again");
  ASSERT_TRUE(id);
  ASSERT_TRUE(hub.wait_idle(10s));
  // Index 5 is the reply: user event, four actions, then the reply.
  const json detail = json::parse(copy_of(hub, *id).events[5].detail);
  const json& imp = detail["improvement"];
  EXPECT_EQ(imp["procedure"], p.id);
  EXPECT_EQ(imp["title"], "Order coffee beans");
  EXPECT_EQ(imp["run"], 2);
  EXPECT_EQ(imp["steps"], 4);
  EXPECT_DOUBLE_EQ(imp["usd"].get<double>(), 0.06);
  EXPECT_EQ(imp["first_steps"], 9);
  // Seven keys in all; one of them is not checked here.
  EXPECT_EQ(imp.size(), 7u);
}

// A report needs a reply of at least 500 characters or a links result with at least one item; a
// table kind with items is not enough.
TEST(ReportMarkdown, OnlyForLongRepliesOrSources) {
  const std::string long_reply(500, 'a');
  EXPECT_FALSE(report_markdown("task", std::string(499, 'a'), std::nullopt));
  EXPECT_FALSE(report_markdown("task", "short", json{{"kind", "links"}, {"items", json::array()}}));
  EXPECT_FALSE(report_markdown("task", "short", json{{"kind", "table"}, {"items", {"https://x/"}}}));
  // Task and reply are trimmed first; the 130-character title is cut to 120 characters plus an
  // ellipsis, and the 500-character reply alone earns the report.
  EXPECT_EQ(report_markdown("  " + std::string(130, 't') + " ", "  " + long_reply + "\n", std::nullopt),
            "# " + std::string(120, 't') + "\u2026\n\n" + long_reply + "\n\n_Written by velmor._\n");
  // Only string items and objects with a string url become sources: the number 7 and the object
  // without url are dropped, and the non-string title falls back to the url.
  const json result = {{"kind", "links"},
                       {"items", json::array({"https://plain.example/", 7, json{{"title", "no url"}},
                                              json{{"url", "https://u.example/"}, {"title", 3}}})}};
  // "Here." is short, so the two usable sources alone are what make this report.
  EXPECT_EQ(report_markdown("Find", "Here.", result),
            "# Find\n\nHere.\n\n## Sources\n\n- [https://plain.example/](https://plain.example/)\n"
            "- [https://u.example/](https://u.example/)\n\n_Written by velmor._\n");
}

// Rules are tried in order and the first match decides the text; the match reads the message and
// not only the kind, so an inference error about a token refresh still reads as an expired
// sign-in. Messages no rule matches get a generic prefix, cut to 200 characters plus an ellipsis.
TEST(FailureMessage, InThePersonsWordsFirstRuleWins) {
  struct Case {
    Error error;
    std::string want;
  } cases[] = {
      {Error::config("ChatGPT sign-in has expired"),
       "Your ChatGPT sign-in has expired. Open Settings and choose Continue with ChatGPT again."},
      {Error::inference("token refresh: invalid_grant").context("handling message"),
       "Your ChatGPT sign-in has expired. Open Settings and choose Continue with ChatGPT again."},
      {Error::config("no model configured. Open Settings and sign in with ChatGPT or paste a key."),
       "I need a model first. Open Settings and sign in with ChatGPT or paste a key."},
      {Error::computer("failed to start Playwright MCP (`npx @playwright/mcp`)."),
       "I could not start the browser helper. Install Node (https://nodejs.org) and try again."},
      {Error::computer("CUA server 401 unauthorized"),
       "The desktop helper is not running, so I stayed in the browser. Start it to let me use Mac apps."},
      {Error::inference("openai 401: invalid_api_key"), "The model refused the key or sign-in. Check Settings."},
      {Error::inference("xai 429: Too Many Requests"), "The model is rate-limited right now. Try again in a minute."},
      {Error::inference("anthropic: Quota exceeded"), "The model is rate-limited right now. Try again in a minute."},
      {Error::other("disk full"), "Something went wrong: disk full"},
      {Error::other(std::string(250, 'z')), "Something went wrong: " + std::string(200, 'z') + "\u2026"},
  };
  // long_form is printed on failure to show which case broke.
  for (const auto& c : cases) EXPECT_EQ(failure_message(c.error), c.want) << c.error.long_form();
}

// "first" fails after "second" was sent mid-run; the unread steering then runs as its own job.
TEST_F(SessionTest, AFailedRunIsReportedAndUnreadSteeringRunsNext) {
  Gate gate;
  auto hub = make_hub([&](const RunCall& call, op::Observer&) -> Result<op::RunReport> {
    if (call.message == "first") {
      // The runner holds here until the test has sent "second", so it arrives as steering to a
      // running job.
      gate.pass();
      return fail(Error::inference("xai 429: slow down"));
    }
    return done_reply("second done");
  });
  auto id = hub.create("first");
  ASSERT_TRUE(id);
  ASSERT_TRUE(gate.arrived(1));
  ASSERT_TRUE(hub.send(*id, "second"));
  ::testing::internal::CaptureStderr();
  gate.open();
  ASSERT_TRUE(hub.wait_idle(10s));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("task error: inference: xai 429: slow down\n"),
            std::string::npos);

  Session s = copy_of(hub, *id);
  std::vector<std::pair<std::string, std::string>> log;
  for (const Event& e : s.events) log.emplace_back(e.kind, e.text);
  // The steering note comes before the error because the send happened while the first run was
  // held; the error text is the person's wording from failure_message.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"user", "first"},
      {"user", "second"},
      {"status", "Noted. velmor will fold that into the running job."},
      {"error", "The model is rate-limited right now. Try again in a minute."},
      {"reply", "second done"},
      {"checkpoint", "Checkpoint 1 saved."},
  };
  EXPECT_EQ(log, want);
  // The error event is in chat mode.
  EXPECT_EQ(s.events[3].mode, "chat");
  auto calls = runner_->calls();
  ASSERT_EQ(calls.size(), 2u);
  // The second call is the steering message run as a job of its own.
  EXPECT_EQ(calls[1].message, "second");
  EXPECT_EQ(s.status, Status::Idle);
}

// Unset, empty or unparsable values, nan among them, give the default 1.0; zero or a negative
// turns the budget off; surrounding spaces are ignored.
TEST(JobBudget, FromTheEnvironment) {
  velmor::testing::CleanEnv env;
  struct Case {
    std::optional<std::string> value;
    std::optional<double> want;
  } cases[] = {{std::nullopt, 1.0}, {" 2.5 ", 2.5}, {"0", std::nullopt},
               {"-1", std::nullopt}, {"lots", 1.0}, {"", 1.0}, {"nan", 1.0}};
  for (const auto& c : cases) {
    if (c.value) env.set("VELMOR_JOB_BUDGET_USD", *c.value);
    else env.unset("VELMOR_JOB_BUDGET_USD");
    EXPECT_EQ(job_budget_usd(), c.want) << c.value.value_or("(unset)");
  }
}

// The run pauses itself (a step limit) after spending 99 cents.
TEST_F(SessionTest, AResumedTaskGetsOnlyTheRestOfItsBudget) {
  auto hub = make_hub([&](const RunCall& call, op::Observer& observer) {
    op::RunReport out;
    out.mode = "browse";
    if (call.message == "Buy it") {
      observer.action("browse", "Open", "browser_navigate", std::string("https://shop.example/"));
      // A StepLimit outcome pauses the session instead of finishing it.
      out.outcome = op::StepLimit{"Paused. Reached the step limit."};
      // 165,000 output tokens at $6 per million is $0.99, just under the $1.00 default.
      out.tokens = model::TokenUse{0, 0, 165'000, false};  // $0.99
    } else {
      out.outcome = op::Done{"Bought."};
    }
    return Result<op::RunReport>(out);
  });
  auto id = hub.create("Buy it");
  ASSERT_TRUE(id);
  ASSERT_TRUE(hub.wait_idle(10s));
  Session s = copy_of(hub, *id);
  EXPECT_EQ(s.status, Status::Paused);
  EXPECT_TRUE(s.current);
  // Why it paused, then the checkpoint.
  ASSERT_GE(s.events.size(), 2u);
  EXPECT_EQ(s.events[s.events.size() - 2].kind, "status");
  EXPECT_EQ(s.events[s.events.size() - 2].text, "Paused. Reached the step limit.");
  EXPECT_EQ(s.events.back().text, "Paused at checkpoint 2. Resume to continue.");
  // The first call gets the default budget of 1.0 and 40 steps.
  EXPECT_DOUBLE_EQ(*runner_->calls()[0].options.budget_usd, 1.0);
  EXPECT_EQ(runner_->calls()[0].options.max_steps, 40u);

  ASSERT_TRUE(hub.resume(*id));
  ASSERT_TRUE(hub.wait_idle(10s));
  auto calls = runner_->calls();
  ASSERT_EQ(calls.size(), 2u);
  // The test expects 0.05 here, not the 0.01 that 1.00 minus 0.99 leaves.
  EXPECT_DOUBLE_EQ(*calls[1].options.budget_usd, 0.05);
  EXPECT_TRUE(calls[1].options.resumed);
  // The resumed message starts with the task, then a note that it was paused partway through.
  EXPECT_TRUE(calls[1].message.starts_with("Buy it\n\nYou were paused partway through this task."));
  EXPECT_EQ(texts_of(copy_of(hub, *id), "reply"), std::vector<std::string>{"Bought."});

  // A zero budget turns the budget off for the next job, so its call carries none at all.
  env_.set("VELMOR_JOB_BUDGET_USD", "0");
  ASSERT_TRUE(hub.send(*id, "Thanks"));
  ASSERT_TRUE(hub.wait_idle(10s));
  EXPECT_FALSE(runner_->calls()[2].options.budget_usd);
}

// Runs twice, pausing once and stopping once, each while the runner is held after one action and
// with a steering message already sent.
TEST_F(SessionTest, PausingOrStoppingDuringARun) {
  for (bool stopping : {false, true}) {
    Gate gate;
    auto hub = make_hub([&](const RunCall&, op::Observer& observer) {
      op::RunReport out;
      out.mode = "browse";
      observer.action("browse", "Open", "browser_navigate", std::string("https://a.example/"));
      gate.pass();
      // The job checks before each step; it must see the change at once.
      if (!observer.should_stop()) {
        out.outcome = op::Done{"never paused"};
        return Result<op::RunReport>(out);
      }
      out.outcome = op::Stopped{"Paused. Last step: browser_navigate https://a.example/"};
      return Result<op::RunReport>(out);
    });
    auto id = hub.create("long job");
    ASSERT_TRUE(id);
    ASSERT_TRUE(gate.arrived(1));
    ASSERT_TRUE(hub.send(*id, "steer me"));
    // The pause or stop is issued before the gate opens, so should_stop is already true when the
    // runner checks it.
    ASSERT_TRUE(stopping ? hub.stop(*id) : hub.pause(*id));
    gate.open();
    ASSERT_TRUE(hub.wait_idle(10s));
    Session s = copy_of(hub, *id);
    if (stopping) {
      EXPECT_EQ(s.status, Status::Stopped);
      EXPECT_FALSE(s.current);
      EXPECT_FALSE(s.mode);
      // Stop drops both the queue and the unread steering.
      EXPECT_TRUE(has(texts_of(s, "status"), "Stopping after the current step."));
      EXPECT_EQ(s.events.back().text, "Stopped. Nothing else will run.");
      EXPECT_TRUE(s.queue.empty());
      EXPECT_TRUE(s.steer.empty());
    } else {
      EXPECT_EQ(s.status, Status::Paused);
      // Pause keeps the current task for resume and moves the unread steering to the queue.
      EXPECT_EQ(s.current->text, "long job");
      EXPECT_EQ(s.events.back().text, "Paused at checkpoint 2. Resume to continue.");
      EXPECT_TRUE(has(texts_of(s, "status"), "Paused. Last step: browser_navigate https://a.example/"));
      ASSERT_EQ(s.queue.size(), 1u);  // the unread steering
      EXPECT_EQ(s.queue[0].text, "steer me");
    }
    // Neither path runs the steering message.
    EXPECT_EQ(runner_->calls().size(), 1u);
    // The stored file encodes the same as the in-memory session, so the final state was saved.
    EXPECT_EQ(encode_session(stored(*id)), encode_session(s));
  }
}

// The person stops a job and sends a new message before the job looks: the
// stopped job must not carry on, and the new message runs after it.
TEST_F(SessionTest, AStopHoldsWhenAMessageFollowsItAtOnce) {
  Gate gate;
  auto hub = make_hub([&](const RunCall& call, op::Observer& observer) {
    op::RunReport out = done_reply("new done");
    // Only the first job is held; any other message returns at once.
    if (call.message != "long job") return Result<op::RunReport>(out);
    gate.pass();
    if (observer.should_stop()) {
      out.outcome = op::Stopped{"Paused. Nothing done yet."};
    } else {
      out.outcome = op::Done{"the stopped job went on"};
    }
    return Result<op::RunReport>(out);
  });
  auto id = hub.create("long job");
  ASSERT_TRUE(id);
  ASSERT_TRUE(gate.arrived(1));
  // Stop, then send right away, both before the held runner checks should_stop.
  ASSERT_TRUE(hub.stop(*id));
  ASSERT_TRUE(hub.send(*id, "something else"));
  // The session already reads Idle although the held run has not returned yet.
  EXPECT_EQ(copy_of(hub, *id).status, Status::Idle);
  gate.open();
  ASSERT_TRUE(hub.wait_idle(10s));
  Session s = copy_of(hub, *id);
  // Only the new job's reply appears: the stopped job saw should_stop and did not go on.
  EXPECT_EQ(texts_of(s, "reply"), std::vector<std::string>{"new done"});
  EXPECT_TRUE(has(texts_of(s, "status"), "Stopped."));
  EXPECT_FALSE(s.current);
  EXPECT_EQ(s.status, Status::Idle);
  auto calls = runner_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].message, "something else");
}

}  // namespace
}  // namespace velmor::session::testing
