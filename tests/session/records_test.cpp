/*
 * Unit tests for the Session record helpers, run on plain Session values with no hub or disk:
 * clip, the id and file-name checks, push with its cap of 4000 events, the resume note and history
 * text built for a later run, and the JSON summary. The event helper builds bare events so that
 * push has to assign seq and time.
 */
#include <gtest/gtest.h>

#include "session/session.h"

namespace velmor::session {
namespace {

// Only kind, text, tool and detail are set; seq and at are left for push to fill in.
Event event(std::string kind, std::string text, std::string tool = "", std::string detail = "") {
  Event e;
  e.kind = std::move(kind);
  e.text = std::move(text);
  e.tool = std::move(tool);
  e.detail = std::move(detail);
  return e;
}

// clip trims the outer whitespace first, then cuts by characters rather than bytes, adding an
// ellipsis only when something was cut. "  abc  " with max 3 stays "abc", while max 2 gives "ab…".
// In the accented case, the space kept as the fourth character shows that trimming happens before
// the cut.
TEST(SessionClip, TrimsCutsByCharactersAndMarksTheCut) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"  abc  ", 2, "ab\u2026"},
      {"  abc  ", 3, "abc"},
      {"\u00e9t\u00e9 \u00e0 Paris", 4, "\u00e9t\u00e9 \u2026"},
      {"", 5, ""},
      {"\u4f60\u597d\u4e16\u754c", 2, "\u4f60\u597d\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip(c.text, c.max), c.want) << c.text;
}

// valid_id accepts "s_" followed by 6 to 38 hex digits of either case. valid_file_name accepts 1
// to 64 characters and, in these cases, refuses a slash, a leading dot, "..", a space and the
// empty string.
TEST(SessionNames, IdsAndFileNamesThatNameNothingOutsideTheFolder) {
  struct Case {
    std::string text;
    bool id;
    bool file;
  } cases[] = {
      {"s_0123456789abcdef", true, true},
      {"s_0123456789ABCDEF", true, true},
      {"s_012345", true, true},
      {"s_01234", false, true},
      {"s_0123456789abcdeg", false, true},
      {"s_" + std::string(38, 'a'), true, true},
      {"s_" + std::string(39, 'a'), false, true},
      {"s_abc/def", false, false},
      {"s_abc.def", false, true},
      {"report-12.md", false, true},
      {".env", false, false},
      {"a..b", false, false},
      {"final 1.png", false, false},
      {std::string(64, 'x'), false, true},
      {std::string(65, 'x'), false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_id(c.text), c.id) << c.text;
    EXPECT_EQ(valid_file_name(c.text), c.file) << c.text;
  }
}

// Once 4000 events are held, each push drops the oldest event while seq keeps counting. Push 4001
// gets seq 4001, the front becomes seq 2 and next_seq becomes 4002. Push also stamps the event
// time and updated_at with the current time.
TEST(SessionPush, KeepsTheNewestFourThousandAndCountsOn) {
  Session s;
  s.next_seq = 1;
  for (int i = 0; i < 4000; ++i) s.push(event("note", std::to_string(i)));
  ASSERT_EQ(s.events.size(), 4000u);
  EXPECT_EQ(s.push(event("note", "one more")), 4001u);
  EXPECT_EQ(s.events.size(), 4000u);
  EXPECT_EQ(s.events.front().seq, 2u);
  EXPECT_EQ(s.events.back().text, "one more");
  EXPECT_EQ(s.next_seq, 4002u);
  EXPECT_FALSE(s.events.back().at.empty());
  EXPECT_EQ(s.updated_at.substr(0, 2), "20");
}

// push keeps an event's time when one is given. note() pushes a status event with no mode and
// returns its seq: the user event took 7, so the note gets 8.
TEST(SessionPush, NoteIsAStatusEventAndKeepsAGivenTime) {
  Session s;
  s.next_seq = 7;
  Event e = event("user", "hi");
  e.at = "2026-01-01T00:00:00+00:00";
  s.push(e);
  EXPECT_EQ(s.events.back().at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(s.note("Paused."), 8u);
  EXPECT_EQ(s.events.back().kind, "status");
  EXPECT_EQ(s.events.back().text, "Paused.");
  EXPECT_EQ(s.events.back().mode, "");
}

// The second argument of resume_note is the seq where the task began; only actions after it count.
// Here the task is seq 2, the 20 steps are seqs 3 to 22, "done" is 23, the snapshot 24 and the
// long step 25.
TEST(SessionResumeNote, ListsTheLastFifteenActionsSinceTheTaskBegan) {
  std::deque<Event> events;
  Session s;
  s.next_seq = 1;
  s.push(event("action", "before", "browser_click", "Old"));
  s.push(event("user", "task"));
  for (int i = 0; i < 20; ++i) s.push(event("action", "step", "browser_click", "Button " + std::to_string(i)));
  s.push(event("action", "finished", "done", ""));
  s.push(event("action", "snap", "browser_snapshot", ""));
  s.push(event("action", "long", "browser_type", std::string(130, 'x')));

  // Starting past every action (100, or 26 just past the newest) gives no note at all.
  EXPECT_EQ(Session::resume_note(s.events, 100), "");
  EXPECT_EQ(Session::resume_note(s.events, 26), "");

  // From seq 2 there are 22 actions. The done step is left out, and the last 15 of the rest are
  // kept: Button 7 to Button 19, then the snapshot and the long step.
  const std::string note = Session::resume_note(s.events, 2);
  EXPECT_TRUE(note.starts_with("You were paused partway through this task. Steps already taken:\n- browser_click Button 7\n"))
      << note;
  // Each step reads "- tool detail", with the detail clipped to 120 characters; an empty detail
  // leaves just the tool name.
  EXPECT_TRUE(note.ends_with("\n- browser_snapshot\n- browser_type " + std::string(120, 'x') +
                             "\u2026\nContinue from where that leaves off. Do not redo finished steps."))
      << note;
  EXPECT_EQ(note.find("done"), std::string::npos);
  EXPECT_EQ(note.find("Old"), std::string::npos);
  std::size_t lines = 0;
  for (char c : note) lines += c == '\n';
  EXPECT_EQ(lines, 16u);  // heading, 15 steps, closing line
}

// history skips the newest user event, which is the new task, and the actions. It keeps the six
// turns before that task, oldest first. Of the ten question and answer turns, only questions and
// answers 3 to 5 remain, and the newest reply is clipped at 3000.
TEST(SessionHistory, SixTurnsBeforeTheNewestOldestFirst) {
  Session s;
  s.next_seq = 1;
  for (int i = 1; i <= 5; ++i) {
    s.push(event("user", "question " + std::to_string(i)));
    s.push(event("action", "ignored", "browser_click"));
    s.push(event("reply", (i == 5 ? std::string(3100, 'r') : "answer " + std::to_string(i))));
  }
  s.push(event("user", "   the new task   "));
  const std::string h = Session::history(s.events);
  const std::string want = "User: question 3\nvelmor: answer 3\nUser: question 4\nvelmor: answer 4\nUser: question 5\nvelmor: " +
                           std::string(3000, 'r') + "\u2026";
  EXPECT_EQ(h, want);
  EXPECT_EQ(Session::history({}), "");
}

// Turns older than the newest reply are clipped at 400, for user and reply alike, while the newest
// reply stays whole.
TEST(SessionHistory, OlderRepliesAreClippedShorter) {
  Session s;
  s.next_seq = 1;
  s.push(event("reply", std::string(500, 'a')));
  s.push(event("user", std::string(500, 'u')));
  s.push(event("reply", "latest"));
  s.push(event("user", "task"));
  EXPECT_EQ(Session::history(s.events),
            "velmor: " + std::string(400, 'a') + "\u2026\nUser: " + std::string(400, 'u') +
                "\u2026\nvelmor: latest");
}

// summary reports a waiting session as needing confirmation, with the wait kind and its question.
// It counts the queue rather than listing it, gives the current task's text and returns null for
// an unset mode, for 20 keys in all.
TEST(SessionSummary, ShowsWhatTheSessionWaitsFor) {
  Session s;
  s.id = "s_0123456789abcdef";
  s.title = "Book";
  s.status = Status::Paused;
  s.waiting = Waiting{.kind = WaitKind::Login,
                      .text = "Book a table",
                      .question = "example.com needs you to sign in."};
  s.queue.push_back(Task{.text = "later"});
  s.current = Task{.text = "Book a table"};
  s.cost_usd = 0.25;
  s.active_ms = 1000;
  const auto j = s.summary();
  EXPECT_EQ(j["status"], "paused");
  EXPECT_EQ(j["needs_confirm"], true);
  EXPECT_EQ(j["confirm_kind"], "login");
  EXPECT_EQ(j["question"], "example.com needs you to sign in.");
  EXPECT_EQ(j["queue"], 1);
  EXPECT_EQ(j["current"], "Book a table");
  EXPECT_EQ(j["mode"], nullptr);
  EXPECT_EQ(j["cost_usd"], 0.25);
  EXPECT_EQ(j["active_ms"], 1000);
  EXPECT_EQ(j["split"], op::TokenSplit{}.to_json());
  EXPECT_EQ(j.size(), 20u);

  // Without a question, the waiting task's text is shown instead.
  s.waiting->question.reset();
  EXPECT_EQ(s.summary()["question"], "Book a table");
  s.cost_usd = std::numeric_limits<double>::infinity();
  // A non-finite cost is reported as null.
  EXPECT_EQ(s.summary()["cost_usd"], nullptr);
  s.running_since = std::chrono::steady_clock::now() - std::chrono::seconds(2);
  // While running, active_ms adds the time since running_since: 1000 stored plus at least 2000
  // elapsed gives at least 3000.
  EXPECT_GE(s.summary()["active_ms"].get<std::uint64_t>(), 3000u);
}

}  // namespace
}  // namespace velmor::session
