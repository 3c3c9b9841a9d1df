/*
 * Checks the session hub's public operations with runners that finish at once or are held by a
 * Gate. Covered are create and send with their length rules, steering versus queuing, pause,
 * resume, stop, confirm and deny, view, list and stats, and how stored sessions are loaded back.
 * Several tests write Session values straight to the sessions folder with SessionStore::save
 * before building a hub, so loading sees them as a restart would. WaitingSession starts a job
 * whose first run ends by asking the person something, then checks each kind of answer; later
 * continuation runs of that job finish with "finished".
 */
#include <unistd.h>

#include <fstream>

#include "core/files.h"
#include "session_fixture.h"
#include "tools/browser.h"

namespace velmor::session::testing {
namespace {

// Every run ends at once with "ok: {message}".
Result<op::RunReport> echo(const RunCall& call, op::Observer&) { return done_reply("ok: " + call.message); }

TEST_F(SessionTest, CreateRecordsTheMessageQueuesItAndRunsIt) {
  auto hub = make_hub(echo);
  // Leading and trailing whitespace is trimmed; the \r\n inside stays in the stored text and in
  // the message the runner gets.
  auto id = hub.create("\n\n  Find flights to Lisbon\r\nin May, window seat  ");
  ASSERT_TRUE(id) << id.error().long_form();
  EXPECT_TRUE(valid_id(*id));
  // Ids have 18 characters and pass valid_id.
  EXPECT_EQ(id->size(), 18u);
  ASSERT_TRUE(hub.wait_idle(10s));

  Session s = copy_of(hub, *id);
  // The title is the first line of the trimmed message.
  EXPECT_EQ(s.title, "Find flights to Lisbon");
  EXPECT_EQ(s.status, Status::Idle);
  EXPECT_FALSE(s.mode);
  EXPECT_FALSE(s.current);
  ASSERT_GE(s.events.size(), 2u);
  EXPECT_EQ(s.events[0].seq, 1u);
  EXPECT_EQ(s.events[0].kind, "user");
  EXPECT_EQ(s.events[0].text, "Find flights to Lisbon\r\nin May, window seat");
  EXPECT_EQ(texts_of(s, "reply"),
            std::vector<std::string>{"ok: Find flights to Lisbon\r\nin May, window seat"});
  // The stored file encodes the same as the copy held by the hub.
  EXPECT_EQ(encode_session(stored(*id)), encode_session(s));

  auto long_title = hub.create(std::string(100, 'T') + "\nrest");
  ASSERT_TRUE(long_title);
  ASSERT_TRUE(hub.wait_idle(10s));
  // The title comes from the first line, cut to 60 characters plus an ellipsis.
  EXPECT_EQ(copy_of(hub, *long_title).title, std::string(60, 'T') + "\u2026");
}

TEST_F(SessionTest, MessagesMustHaveOneToFourThousandCharacters) {
  auto hub = make_hub(echo);
  auto id = hub.create("first");
  ASSERT_TRUE(id);
  ASSERT_TRUE(hub.wait_idle(10s));
  const std::string before = encode_session(copy_of(hub, *id));
  // Too long, whitespace only and empty are each refused by both create and send.
  for (const std::string& text : {std::string(4001, 'x'), std::string("   \n\t "), std::string()}) {
    auto created = hub.create(text);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().to_string(), "config: message must be 1 to 4000 characters");
    auto sent = hub.send(*id, text);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), ErrorKind::Config);
  }
  // The refused sends added no event to the existing session.
  EXPECT_EQ(encode_session(copy_of(hub, *id)), before);
  // The refused creates made no session.
  EXPECT_EQ(hub.list().size(), 1u);
  // Four thousand characters of two bytes each are still four thousand.
  EXPECT_TRUE(hub.create(std::string(4000, 'a')));
  EXPECT_TRUE(hub.send(*id, [] {
    std::string s;
    for (int i = 0; i < 4000; ++i) s += "\u00e9";
    return s;
  }()));
  ASSERT_TRUE(hub.wait_idle(10s));
}

// Every operation that takes an id reports not found for an unknown id, and view and screen return
// nothing.
TEST_F(SessionTest, UnknownSessionsAreNotFound) {
  auto hub = make_hub(echo);
  const std::string id = "s_00000000deadbeef";
  std::vector<Result<void>> results = {hub.send(id, "hi"), hub.pause(id), hub.resume(id),
                                       hub.stop(id),       hub.confirm(id), hub.deny(id)};
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "not found: session s_00000000deadbeef");
  }
  EXPECT_FALSE(hub.view(id, 0));
  EXPECT_FALSE(hub.screen(id));
}

TEST_F(SessionTest, CreateThatCannotSaveKeepsNothing) {
  fs::create_directories(home_.path());
  // The sessions path is a plain file, so saving the new session fails; the hub keeps no session
  // and runs nothing.
  std::ofstream(sessions_dir()) << "not a directory";
  auto hub = make_hub(echo);
  auto id = hub.create("hello");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind(), ErrorKind::Config);
  EXPECT_TRUE(hub.list().empty());
  // wait_idle returns at once because nothing was started.
  EXPECT_TRUE(hub.wait_idle(1s));
  EXPECT_TRUE(runner_->calls().empty());
}

TEST_F(SessionTest, SendingWhileRunningSteersWhilePausedQueues) {
  Gate gate;
  auto hub = make_hub([&](const RunCall& call, op::Observer&) {
    if (call.message == "long job") gate.pass();
    return Result<op::RunReport>(done_reply("ok"));
  });
  auto id = hub.create("long job");
  ASSERT_TRUE(id);
  // The runner is now held inside the first run, so the session is Running.
  ASSERT_TRUE(gate.arrived(1));

  // A send while running becomes steering, not a queued task.
  ASSERT_TRUE(hub.send(*id, "also check hotels"));
  Session s = copy_of(hub, *id);
  EXPECT_EQ(s.status, Status::Running);
  EXPECT_EQ(s.steer, std::vector<std::string>{"also check hotels"});
  EXPECT_TRUE(s.queue.empty());
  EXPECT_EQ(s.events.back().text, "Noted. velmor will fold that into the running job.");

  // The pause is asked while the run is held, and takes effect only after the current step.
  ASSERT_TRUE(hub.pause(*id));
  EXPECT_EQ(copy_of(hub, *id).events.back().text, "Pausing after the current step.");
  // With a pause pending, a send is queued instead of steering.
  ASSERT_TRUE(hub.send(*id, "and cars"));
  s = copy_of(hub, *id);
  EXPECT_EQ(s.events.back().text, "Queued. Resume to run it.");
  ASSERT_EQ(s.queue.size(), 1u);
  EXPECT_EQ(s.queue.front().text, "and cars");
  // started_seq is the seq of the user event added just before the "Queued" status event.
  EXPECT_EQ(s.queue.front().started_seq, s.events.back().seq - 1);

  gate.open();
  ASSERT_TRUE(hub.wait_idle(10s));
  // The run finished; the paused session runs nothing more.
  EXPECT_EQ(runner_->calls().size(), 1u);
  s = copy_of(hub, *id);
  EXPECT_EQ(s.status, Status::Paused);
  // When the run ends paused, the unread steering goes to the queue after the message queued
  // earlier.
  ASSERT_EQ(s.queue.size(), 2u);  // "and cars", then the unread steering
  EXPECT_EQ(s.queue[1].text, "also check hotels");
  EXPECT_TRUE(s.steer.empty());

  // The resumed worker may add events at once, so the note is looked for
  // as the first event after the resume, not the last one.
  std::uint64_t before = copy_of(hub, *id).events.back().seq;
  // Resume runs the queue in order, one run per task.
  ASSERT_TRUE(hub.resume(*id));
  ASSERT_TRUE(hub.wait_idle(10s));
  s = copy_of(hub, *id);
  auto first_after = std::find_if(s.events.begin(), s.events.end(), [&](const Event& e) { return e.seq > before; });
  ASSERT_NE(first_after, s.events.end());
  EXPECT_EQ(first_after->text, "Resumed.");
  auto calls = runner_->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].message, "and cars");
  EXPECT_EQ(calls[2].message, "also check hotels");
  EXPECT_EQ(copy_of(hub, *id).status, Status::Idle);
}

// With nothing to act on, these calls still succeed and leave the encoded session exactly as it
// was.
TEST_F(SessionTest, OperationsThatDoNotApplyChangeNothing) {
  Gate gate;
  auto hub = make_hub([&](const RunCall& call, op::Observer&) {
    if (call.message == "wait") gate.pass();
    return Result<op::RunReport>(done_reply("ok"));
  });
  auto id = hub.create("first");
  ASSERT_TRUE(id);
  ASSERT_TRUE(hub.wait_idle(10s));
  // Compares the encoded session before and after the call.
  auto unchanged = [&](const std::function<Result<void>()>& op) {
    const std::string before = encode_session(copy_of(hub, *id));
    ASSERT_TRUE(op());
    EXPECT_EQ(encode_session(copy_of(hub, *id)), before);
  };
  // On an idle session nothing waits for confirm or deny.
  unchanged([&] { return hub.confirm(*id); });
  unchanged([&] { return hub.deny(*id); });
  unchanged([&] { return hub.resume(*id); });  // idle, not paused
  // Stop on an idle session is not a no-op: it adds a "Stopped." event.
  ASSERT_TRUE(hub.stop(*id));
  EXPECT_EQ(copy_of(hub, *id).events.back().text, "Stopped.");
  // A stopped session ignores pause and resume.
  unchanged([&] { return hub.pause(*id); });
  unchanged([&] { return hub.resume(*id); });

  ASSERT_TRUE(hub.send(*id, "wait"));  // a stopped session takes a new message
  ASSERT_TRUE(gate.arrived(1));
  // Resume while a run is going changes nothing either.
  unchanged([&] { return hub.resume(*id); });  // running
  gate.open();
  ASSERT_TRUE(hub.wait_idle(10s));
}

TEST_F(SessionTest, AnAnswerGoesAheadOfOlderQueuedTasks) {
  // Stored while paused: a question waits and an older task is queued.
  Session s;
  s.id = "s_00000000000000aa";
  s.title = "Trip";
  s.status = Status::Paused;
  s.created_at = s.updated_at = "2026-03-01T10:00:00+00:00";
  s.next_seq = 1;
  // push gives these events seq 1 and 2, so the answer will get seq 3.
  s.push(Event{.kind = "user", .text = "Plan a trip"});
  s.push(Event{.kind = "reply", .mode = "browse", .text = "Which month?"});
  // The older task was queued first, but the answer goes ahead of it.
  s.queue.push_back(Task{.text = "older task", .started_seq = 1});
  s.waiting = Waiting{.kind = WaitKind::Question,
                      .text = "Plan a trip",
                      .task = Task{.text = "Plan a trip", .resume_note = "Earlier note", .started_seq = 3},
                      .question = "Which month?"};
  ASSERT_TRUE(SessionStore::save(sessions_dir(), s));

  auto hub = make_hub(echo);
  // While a question waits, a send is taken as its answer, trimmed to "May".
  ASSERT_TRUE(hub.send(s.id, "  May  "));
  Session now = copy_of(hub, s.id);
  EXPECT_FALSE(now.waiting);
  ASSERT_EQ(now.queue.size(), 2u);
  EXPECT_EQ(now.queue[0].text, "Plan a trip");
  // The answer is added to the task's existing resume note, with the question and the answer
  // quoted.
  EXPECT_EQ(now.queue[0].resume_note,
            "Earlier note\n\nYou asked: \"Which month?\"\nThe person answered: \"May\"\nContinue the "
            "job with that.");
  EXPECT_EQ(now.queue[0].started_seq, 3u);  // the answer's own seq
  EXPECT_EQ(now.queue[1].text, "older task");
  // The session is still paused, so the answered task is queued and nothing runs.
  EXPECT_EQ(now.status, Status::Paused);
  EXPECT_EQ(now.events.back().text, "Queued. Resume to run it.");
  EXPECT_TRUE(hub.wait_idle(1s));
  EXPECT_TRUE(runner_->calls().empty());
}

TEST_F(SessionTest, LoadingPausesInterruptedWorkAndSkipsUnreadableFiles) {
  // Builds a minimal stored session with a single user event.
  auto base = [](std::string id, Status status) {
    Session s;
    s.id = std::move(id);
    s.title = "t";
    s.status = status;
    s.created_at = s.updated_at = "2026-03-01T10:00:00+00:00";
    s.next_seq = 1;
    s.push(Event{.kind = "user", .text = "job"});
    return s;
  };
  // Saved while Running with two actions, as if the app closed mid-run.
  Session running = base("s_00000000000000a1", Status::Running);
  running.current = Task{.text = "job", .started_seq = 1};
  running.push(Event{.kind = "action", .tool = "browser_navigate", .detail = "https://example.com/"});
  running.push(Event{.kind = "action", .tool = "browser_click", .detail = "Next"});
  // Idle but with queued work, which loading also treats as interrupted.
  Session idle_with_work = base("s_00000000000000a2", Status::Idle);
  idle_with_work.queue.push_back(Task{.text = "job", .started_seq = 1});
  Session idle = base("s_00000000000000a3", Status::Idle);
  for (const Session* s : {&running, &idle_with_work, &idle}) ASSERT_TRUE(SessionStore::save(sessions_dir(), *s));
  // Bytes of the plain idle file, to show loading does not rewrite it.
  const std::string idle_bytes = *core::read_file(sessions_dir() / "s_00000000000000a3.json");

  // Removing updated_at makes this otherwise valid file unreadable.
  json broken = json::parse(encode_session(base("s_00000000000000a4", Status::Idle)));
  broken.erase("updated_at");
  // Three unreadable files: a missing field, cut-off JSON, and JSON that is not a session object.
  const std::map<std::string, std::string> unreadable = {
      {"s_00000000000000a4.json", broken.dump()},
      {"s_00000000000000a5.json", "{\"id\":"},
      {"notes.json", "[1,2]"},
  };
  for (const auto& [name, text] : unreadable) std::ofstream(sessions_dir() / name) << text;
  // A temporary left by a writer that no longer exists goes; a live one's stays.
  std::ofstream(sessions_dir() / "s_00000000000000a3.json.tmp.999999999.abcd") << "{";
  // This temporary carries the test's own pid, so it counts as a live writer's.
  const std::string live_tmp = "s_00000000000000a3.json.tmp." + std::to_string(::getpid()) + ".abcd";
  std::ofstream(sessions_dir() / live_tmp) << "{";

  ::testing::internal::CaptureStderr();
  // Loading happens when the hub is built, so stderr is captured around make_hub.
  auto hub = make_hub(echo);
  const std::string err = ::testing::internal::GetCapturedStderr();
  for (const auto& [name, text] : unreadable) {
    EXPECT_NE(err.find("skipping unreadable session file " + (sessions_dir() / name).string() + "\n"),
              std::string::npos)
        << err;
    // Each unreadable file is logged and left untouched.
    EXPECT_EQ(*core::read_file(sessions_dir() / name), text);
  }
  EXPECT_FALSE(fs::exists(sessions_dir() / "s_00000000000000a3.json.tmp.999999999.abcd"));
  EXPECT_TRUE(fs::exists(sessions_dir() / live_tmp));
  // Only the three readable sessions are listed.
  EXPECT_EQ(hub.list().size(), 3u);

  const std::string restart_note =
      "Paused because velmor closed while this was running. Resume to pick up from the last "
      "checkpoint.";
  // Both interrupted sessions are paused with the restart note, and that change is saved to disk.
  for (const char* id : {"s_00000000000000a1", "s_00000000000000a2"}) {
    Session s = copy_of(hub, id);
    EXPECT_EQ(s.status, Status::Paused) << id;
    EXPECT_EQ(s.events.back().text, restart_note) << id;
    EXPECT_EQ(stored(id).status, Status::Paused) << id;
  }
  // The interrupted task stays current so resume can continue it.
  EXPECT_EQ(copy_of(hub, "s_00000000000000a1").current, running.current);
  EXPECT_EQ(*core::read_file(sessions_dir() / "s_00000000000000a3.json"), idle_bytes);
  EXPECT_TRUE(hub.wait_idle(1s));
  // Loading itself starts no run.
  EXPECT_TRUE(runner_->calls().empty());

  // Resume continues the interrupted task with what it had already done.
  ASSERT_TRUE(hub.resume("s_00000000000000a1"));
  ASSERT_TRUE(hub.wait_idle(10s));
  auto calls = runner_->calls();
  ASSERT_EQ(calls.size(), 1u);
  // The resume message lists each recorded action as its tool and detail, then asks not to redo
  // them.
  EXPECT_EQ(calls[0].message,
            "job\n\nYou were paused partway through this task. Steps already taken:\n"
            "- browser_navigate https://example.com/\n- browser_click Next\n"
            "Continue from where that leaves off. Do not redo finished steps.");
  EXPECT_TRUE(calls[0].options.resumed);
  EXPECT_TRUE(has(texts_of(copy_of(hub, "s_00000000000000a1"), "status"),
                  "Resumed from the last checkpoint."));
}

TEST_F(SessionTest, LoadingLeavesASessionThatWaitsForThePersonAsItWas) {
  // Stored idle while waiting, with older work queued: the answer runs at
  // once, the queued work after it.
  struct Case {
    std::string id;
    std::string kind;
    bool by_message;  // answered by a message, else approved
  } cases[] = {{"s_00000000000000b1", "question", true}, {"s_00000000000000b2", "action", false}};
  std::map<std::string, std::string> bytes;
  for (const auto& c : cases) {
    Session s;
    s.id = c.id;
    s.title = "Trip";
    s.status = Status::Idle;
    s.created_at = s.updated_at = "2026-03-01T10:00:00+00:00";
    s.next_seq = 1;
    s.push(Event{.kind = "user", .text = "Plan a trip"});
    s.push(Event{.kind = "user", .text = "older task"});
    // The last event is what the person saw: a reply for a question, a confirm for an action.
    s.push(Event{.kind = c.kind == "question" ? "reply" : "confirm", .mode = "browse", .text = "May I?"});
    s.queue.push_back(Task{.text = "older task", .started_seq = 2});
    s.waiting = Waiting{.kind = wait_kind_from_name(c.kind),
                        .text = "Plan a trip",
                        .task = Task{.text = "Plan a trip", .started_seq = 4},
                        .question = "May I?"};
    ASSERT_TRUE(SessionStore::save(sessions_dir(), s));
    // Kept to show that loading leaves each file as it was.
    bytes[c.id] = *core::read_file(sessions_dir() / (c.id + ".json"));
  }

  auto hub = make_hub(echo);
  for (const auto& c : cases) {
    Session loaded = copy_of(hub, c.id);
    // Loading leaves a waiting Idle session Idle rather than Paused.
    EXPECT_EQ(loaded.status, Status::Idle) << c.kind;
    EXPECT_EQ(loaded.events.back().text, "May I?") << c.kind;
    EXPECT_EQ(*core::read_file(sessions_dir() / (c.id + ".json")), bytes[c.id]) << c.kind;

    // A question is answered by send and an action by confirm; either way the answer runs first,
    // then the older task, with no queued note.
    ASSERT_TRUE(c.by_message ? hub.send(c.id, "Yes") : hub.confirm(c.id));
    ASSERT_TRUE(hub.wait_idle(10s));
    Session s = copy_of(hub, c.id);
    EXPECT_FALSE(has(texts_of(s, "status"), "Queued. Resume to run it.")) << c.kind;
    EXPECT_EQ(s.status, Status::Idle) << c.kind;
    EXPECT_TRUE(s.queue.empty()) << c.kind;
    const auto replies = texts_of(s, "reply");
    ASSERT_GE(replies.size(), 2u) << c.kind;
    // The answered task's message is the task text followed by a note after a blank line.
    EXPECT_TRUE(replies[replies.size() - 2].starts_with("ok: Plan a trip\n\n")) << replies[replies.size() - 2];
    EXPECT_EQ(replies.back(), "ok: older task") << c.kind;
  }
  // Two runs for each of the two cases.
  EXPECT_EQ(runner_->calls().size(), 4u);
}

TEST_F(SessionTest, ViewListAndStats) {
  auto hub = make_hub([](const RunCall& call, op::Observer& observer) {
    observer.action("browse", "Open", "browser_navigate", std::string("https://example.com/"));
    // This message replies in chat mode, so stats count one chat and one job.
    if (call.message == "chat please") return Result<op::RunReport>(done_reply("hello", "chat"));
    return Result<op::RunReport>(done_reply("done"));
  });
  auto first = hub.create("a job");
  ASSERT_TRUE(first);
  ASSERT_TRUE(hub.wait_idle(10s));
  // The short sleep keeps the two creation times apart so the list can put the newer session
  // first.
  std::this_thread::sleep_for(5ms);
  auto second = hub.create("chat please");
  ASSERT_TRUE(second);
  ASSERT_TRUE(hub.wait_idle(10s));

  auto list = hub.list();
  ASSERT_EQ(list.size(), 2u);
  // Newest first.
  EXPECT_EQ(list[0]["id"], *second);
  EXPECT_EQ(list[1]["id"], *first);

  auto view = hub.view(*first, 0);
  ASSERT_TRUE(view);
  const auto& events = (*view)["events"];
  ASSERT_EQ(events.size(), 4u);  // user, action, reply, checkpoint
  // Each event is an object with these seven fields; an empty mode, tool or detail appears as an
  // empty string.
  EXPECT_EQ(events[0], (json{{"seq", 1}, {"at", events[0]["at"]}, {"kind", "user"}, {"mode", ""},
                             {"tool", ""}, {"text", "a job"}, {"detail", ""}}));
  // The reply carries cost_usd, while episode_id appears only when the run gave one.
  EXPECT_TRUE(events[2].contains("cost_usd"));
  EXPECT_FALSE(events[2].contains("episode_id"));
  // last_seq is the highest event seq.
  EXPECT_EQ((*view)["last_seq"], 4);
  EXPECT_EQ((*view)["screen_seq"], nullptr);
  EXPECT_EQ((*view)["pending_confirm"], nullptr);
  EXPECT_EQ((*view)["queue"], json::array());
  EXPECT_EQ((*view)["ok"], true);
  EXPECT_EQ((*view)["session"]["id"], *first);

  // view returns only events with seq above the one given: after 4 none, after 2 the events with
  // seq 3 and 4.
  auto again = hub.view(*first, 4);
  EXPECT_EQ((*again)["events"], json::array());
  EXPECT_EQ((*again)["last_seq"], 4);
  EXPECT_EQ((*hub.view(*first, 2))["events"].size(), 2u);
  EXPECT_EQ((*hub.view(*first, std::numeric_limits<std::uint64_t>::max()))["events"].size(), 0u);

  auto stats = hub.stats();
  EXPECT_EQ(stats["sessions"], 2);
  EXPECT_EQ(stats["jobs"], 1);
  EXPECT_EQ(stats["chats"], 1);
  // One action per run, two runs.
  EXPECT_EQ(stats["actions"], 2);
  // The runner reported no tokens.
  EXPECT_EQ(stats["input_tokens"], 0);
  EXPECT_EQ(stats["split"], op::TokenSplit{}.to_json());
}

// A parked browser that tells whether it is the person's Chrome.
struct ParkedFake final : tools::BrowserTool {
  // closes is shared with the test so it can still count close calls after the fake has been
  // handed over.
  ParkedFake(bool chrome, std::shared_ptr<int> closes) : chrome_(chrome), closes_(std::move(closes)) {}
  Result<tools::ToolResult> call(const tools::ToolCall&) override { return tools::ToolResult{}; }
  void close() override { ++*closes_; }
  void set_focus(std::string) override {}
  bool started() const override { return true; }
  bool own_chrome() const override { return chrome_; }
  bool chrome_;
  std::shared_ptr<int> closes_;
};

// The session waits for the person with `kind` after its first run.
class WaitingSession : public SessionTest {
 protected:
  // Builds the hub, runs one job up to the point where it waits, checks that waiting state and
  // returns the id; each call replaces any hub from an earlier case.
  std::string start(const std::string& kind, std::optional<std::string> action = std::nullopt) {
    hub_.emplace(make_hub([kind, action](const RunCall& call, op::Observer& observer) {
      op::RunReport out;
      out.mode = "browse";
      // Any run after the answer is a continuation and finishes at once.
      if (call.options.continuation) {
        out.outcome = op::Done{"finished"};
        return Result<op::RunReport>(out);
      }
      observer.action("browse", "Open", "browser_navigate", std::string("https://shop.example/"));
      // The first run waits for the person with the given kind and question.
      out.outcome = op::NeedsPerson{kind, "May I?"};
      out.pending_action = action;
      return Result<op::RunReport>(out);
    }));
    auto id = hub_->create("Buy the book");
    EXPECT_TRUE(id);
    EXPECT_TRUE(hub_->wait_idle(10s));
    Session s = copy_of(*hub_, *id);
    EXPECT_EQ(s.status, Status::Idle);
    // While waiting the session is Idle, not Paused, and its summary flags that it needs
    // confirmation.
    EXPECT_TRUE(s.waiting && wait_kind_name(s.waiting->kind) == kind);
    EXPECT_EQ(s.summary()["needs_confirm"], true);
    EXPECT_EQ(s.events.back().kind, kind == "question" ? "reply" : "confirm");
    EXPECT_EQ(s.events.back().text, "May I?");
    return *id;
  }
  SessionHub& hub() { return *hub_; }
  RunCall last_call() { return runner_->calls().back(); }

  // Optional so that each start can emplace a fresh hub.
  std::optional<SessionHub> hub_;
};

TEST_F(WaitingSession, ApprovedActionRunsNextWithTheApproval) {
  const std::string id = start("action", "browser_click Buy now");
  ASSERT_TRUE(hub().confirm(id));
  ASSERT_TRUE(hub().wait_idle(10s));
  RunCall call = last_call();
  // The approved action text reaches the run together with the confirmed, resumed and continuation
  // flags.
  EXPECT_EQ(call.options.approved, "browser_click Buy now");
  EXPECT_TRUE(call.options.confirmed);
  EXPECT_TRUE(call.options.resumed);
  EXPECT_TRUE(call.options.continuation);
  // The message recaps the steps already taken and ends with the approval note.
  EXPECT_TRUE(call.message.ends_with(
      "- browser_navigate https://shop.example/\nContinue from where that leaves off. Do not redo "
      "finished steps.\n\nThe person approved the action you stopped at. Do it now, then continue."))
      << call.message;
  Session s = copy_of(hub(), id);
  EXPECT_FALSE(s.waiting);
  EXPECT_TRUE(has(texts_of(s, "status"), "Approved. velmor will do that next."));
  EXPECT_EQ(texts_of(s, "reply").back(), "finished");
}

TEST_F(WaitingSession, BudgetApprovalAddsTheJobBudget) {
  struct Case {
    std::optional<std::string> env;
    double extra;
  } cases[] = {{std::nullopt, 1.0}, {"0", 1.0}, {"2.5", 2.5}};
  for (const auto& c : cases) {
    if (c.env) env_.set("VELMOR_JOB_BUDGET_USD", *c.env);
    else env_.unset("VELMOR_JOB_BUDGET_USD");
    const std::string id = start("budget");
    // Paused first, so the approved task stays queued where it can be seen.
    ASSERT_TRUE(hub().pause(id));
    ASSERT_TRUE(hub().confirm(id));
    Session s = copy_of(hub(), id);
    ASSERT_EQ(s.queue.size(), 1u);
    EXPECT_EQ(s.queue[0].budget_extra, c.extra);
    // The approved task continues the job but is not marked confirmed.
    EXPECT_TRUE(s.queue[0].continuation);
    EXPECT_FALSE(s.queue[0].confirmed);
    EXPECT_EQ(s.events.back().text, "Okay. velmor will keep going and check again at the next cap.");
  }
}

TEST_F(WaitingSession, DesktopApprovalAllowsThePointerForTheSession) {
  const std::string id = start("desktop");
  ASSERT_TRUE(hub().confirm(id));
  ASSERT_TRUE(hub().wait_idle(10s));
  EXPECT_TRUE(last_call().options.desktop_allowed);
  Session s = copy_of(hub(), id);
  // The permission stays on the session, not just on the one run.
  EXPECT_TRUE(s.desktop_allowed);
  EXPECT_EQ(texts_of(s, "status").front(),
            "Allowed. velmor can use the pointer and keyboard in this session.");
}

TEST_F(WaitingSession, SignInNoteDependsOnTheParkedBrowser) {
  struct Case {
    std::optional<bool> chrome;  // none: nothing parked
    std::optional<std::string> url;
    std::string note_end;
    int closes;
  } cases[] = {
      {std::nullopt, std::nullopt,
       "The person says they have signed in to that site in their own browser. Open it again and "
       "continue the job; if it still asks to sign in, call request_login once more.",
       0},
      {false, "https://shop.example/login",
       "The person says they have signed in to that site in their own browser. Open it again "
       "(https://shop.example/login) and continue the job; if it still asks to sign in, call "
       "request_login once more.",
       1},
      {true, "https://shop.example/login",
       "The person says they have signed in now, in this same browser. Take a browser_snapshot to "
       "see the page as it is, then continue the job. Do not ask them to sign in again.",
       0},
  };
  for (const auto& c : cases) {
    const std::string id = start("login");
    auto closes = std::make_shared<int>(0);
    // Registers a parked browser for this session id, with the sign-in page URL when given.
    if (c.chrome) tools::park_browser(id, std::make_unique<ParkedFake>(*c.chrome, closes), c.url);
    ASSERT_TRUE(hub().pause(id));
    ASSERT_TRUE(hub().confirm(id));
    Session s = copy_of(hub(), id);
    ASSERT_EQ(s.queue.size(), 1u);
    // With nothing parked the note is generic; a parked browser that is not Chrome is closed once
    // and the note names its URL; a parked Chrome stays open and the note asks for a snapshot.
    EXPECT_TRUE(s.queue[0].resume_note.ends_with("\n\n" + c.note_end)) << s.queue[0].resume_note;
    EXPECT_EQ(s.events.back().text, "Thanks. velmor is carrying on in the same browser.");
    EXPECT_EQ(*closes, c.closes);
    // Drops the parked browser so the next case starts without one.
    tools::drop_parked_browser(id);
  }
}

TEST_F(WaitingSession, RefusalsAnswerInTheConversation) {
  struct Case {
    std::string kind;
    std::string reply;
  } cases[] = {
      {"desktop", "Okay, I will stay in the browser. Tell me if you want me to try another way."},
      {"budget", "Okay, I stopped there. Everything done so far is saved; send the job again to continue."},
      {"action", "Okay, I did not do that. Tell me what you would like instead."},
      {"question", "Okay, I did not do that. Tell me what you would like instead."},
  };
  for (const auto& c : cases) {
    const std::string id = start(c.kind);
    const auto calls = runner_->calls().size();
    // Denying runs nothing more: the session stops waiting, keeps no queued task and answers with
    // a chat reply that depends on the kind.
    ASSERT_TRUE(hub().deny(id));
    EXPECT_TRUE(hub().wait_idle(10s));
    EXPECT_EQ(runner_->calls().size(), calls);
    Session s = copy_of(hub(), id);
    EXPECT_FALSE(s.waiting);
    EXPECT_TRUE(s.queue.empty());
    EXPECT_EQ(s.events.back().kind, "reply");
    EXPECT_EQ(s.events.back().mode, "chat");
    EXPECT_EQ(s.events.back().text, c.reply);
  }
}

TEST_F(WaitingSession, RefusedSignInFinishesWithoutTheSite) {
  const std::string id = start("login");
  ASSERT_TRUE(hub().stop(id));  // even a stopped session carries on after this answer
  // Stop cleared what waited; put it back as a stored file would hold it.
  {
    // Sets the waiting state through the hub's inner state while holding its sessions lock.
    auto inner = inner_of(hub());
    std::lock_guard lock(inner->sessions_mutex);
    Session& s = inner->sessions.at(id);
    // The stored task has confirmed and approved set, to show that the refusal clears them.
    s.waiting = Waiting{.kind = WaitKind::Login,
                        .text = "Buy the book",
                        .task = Task{.text = "Buy the book", .confirmed = true, .approved = "x"},
                        .question = "Sign in?"};
  }
  ASSERT_TRUE(hub().deny(id));
  ASSERT_TRUE(hub().wait_idle(10s));
  RunCall call = last_call();
  // The refusal still continues the job, as a continuation without the earlier approval.
  EXPECT_TRUE(call.options.continuation);
  EXPECT_FALSE(call.options.confirmed);
  EXPECT_FALSE(call.options.approved);
  EXPECT_TRUE(call.message.ends_with(
      "\n\nThe person will not sign in to that site. Do not go back to it or ask again. Finish what "
      "you can without it (another source, a public page), and in your answer say plainly what "
      "needed the sign-in and was left out."));
  Session s = copy_of(hub(), id);
  // The continuation finishes and the session ends Idle although it had been stopped.
  EXPECT_EQ(s.status, Status::Idle);
  EXPECT_EQ(texts_of(s, "reply").back(), "finished");
  EXPECT_TRUE(has(texts_of(s, "status"), "Okay. velmor will finish what it can without that site."));
}

}  // namespace
}  // namespace velmor::session::testing
