/*
 * Tests SessionObserver, the per-run reporter through which a job writes actions, notes,
 * locations, screenshots and steering into one session held by a SessionHub. Each test starts from
 * two sessions saved on disk and a hub whose runner answers every call with done_reply("ok"). The
 * tests then compare the hub's in-memory copy (copy_of) with the stored file (stored) to show
 * which calls save at once and which wait for a later save. The destructor waits for the hub to go
 * idle so no background work outlives the test.
 */
#include "session_fixture.h"

namespace velmor::session::testing {
namespace {

class ObserverTest : public SessionTest {
 protected:
  // Both sessions are saved before the hub is built, so the hub starts with them already on disk;
  // next_seq 1 means the first event pushed gets seq 1.
  ObserverTest() {
    for (const char* id : {kId, kOther}) {
      Session s;
      s.id = id;
      s.title = "t";
      s.created_at = s.updated_at = "2026-03-01T10:00:00+00:00";
      s.next_seq = 1;
      EXPECT_TRUE(SessionStore::save(sessions_dir(), s));
    }
    // hub_ is an optional so it can be emplaced here, after the files exist; the runner ignores
    // its arguments and always reports "ok".
    hub_.emplace(make_hub([](const RunCall&, op::Observer&) { return Result<op::RunReport>(done_reply("ok")); }));
  }
  // A hub still busy after 10 seconds fails the test here, as the fixture is torn down.
  ~ObserverTest() override { EXPECT_TRUE(hub_->wait_idle(10s)); }

  static constexpr const char* kId = "s_00000000000000b1";
  static constexpr const char* kOther = "s_00000000000000b2";
  std::optional<SessionHub> hub_;
};

// Action text and detail are trimmed and then clipped: the text to 300 characters and the detail
// to 200, each with an ellipsis added. The two leading spaces go first, so 310 'a' become 300 'a'
// plus the ellipsis.
TEST_F(ObserverTest, ActionsAndNotesAreEventsSavedAsTheyCome) {
  SessionObserver observer(*hub_, kId);
  observer.action("browse", "  " + std::string(310, 'a'), "browser_type", std::string(210, 'd'));
  observer.action("desktop", "Look", "screenshot", std::nullopt);
  observer.note("site", "The shop lists prices without tax");
  Session s = copy_of(*hub_, kId);
  ASSERT_EQ(s.events.size(), 3u);
  EXPECT_EQ(s.events[0].kind, "action");
  EXPECT_EQ(s.events[0].mode, "browse");
  EXPECT_EQ(s.events[0].tool, "browser_type");
  EXPECT_EQ(s.events[0].text, std::string(300, 'a') + "\u2026");
  EXPECT_EQ(s.events[0].detail, std::string(200, 'd') + "\u2026");
  // A detail given as nullopt is stored as an empty string.
  EXPECT_EQ(s.events[1].detail, "");
  EXPECT_EQ(s.events[2].kind, "note");
  EXPECT_EQ(s.events[2].mode, "browse");
  EXPECT_EQ(s.events[2].tool, "site");
  // Only actions count, so the note leaves actions at 2; the file matching the in-memory copy
  // shows that each action and note was saved as it came.
  EXPECT_EQ(s.actions, 2u);
  EXPECT_EQ(s.checkpoint, 2u);
  EXPECT_EQ(encode_session(stored(kId)), encode_session(s));

  // The location waits for the next save.
  observer.location(std::string(600, 'u'));
  // The location is clipped to 500 characters in memory straight away.
  EXPECT_EQ(copy_of(*hub_, kId).location, std::string(500, 'u') + "\u2026");
  EXPECT_FALSE(stored(kId).location);
  observer.note("recall", "Found a procedure");
  // The save triggered by the note also writes the pending location.
  EXPECT_EQ(stored(kId).location, std::string(500, 'u') + "\u2026");
}

// Thinning applies only to the "coder" source and depends on the observer's own memory of its last
// kept note.
TEST_F(ObserverTest, ChattyCoderNotesAreThinned) {
  SessionObserver observer(*hub_, kId);
  observer.note("coder", "compiling module a");     // the first is always kept
  observer.note("coder", "compiling module b");     // dropped: within 3 seconds
  observer.note("coder", "All tests PASSED");       // kept: says something happened
  observer.note("coder", "compiling module c");     // dropped
  observer.note("recall", "compiling is not mine"); // other sources are never thinned
  observer.note("coder", "Error: missing header");  // kept
  // Four of the six notes survive: the two dropped ones are routine coder lines that came within 3
  // seconds of a kept one.
  EXPECT_EQ(texts_of(copy_of(*hub_, kId), "note"),
            (std::vector<std::string>{"compiling module a", "All tests PASSED",
                                      "compiling is not mine", "Error: missing header"}));
  // A new run's observer starts afresh.
  SessionObserver next(*hub_, kId);
  // This note also comes within 3 seconds of the last coder note, yet it is kept because the
  // thinning state belongs to the old observer.
  next.note("coder", "compiling module d");
  EXPECT_EQ(texts_of(copy_of(*hub_, kId), "note").back(), "compiling module d");
}

// take_steer hands over the queued steering lines once, then empties the queue and records that it
// did so.
TEST_F(ObserverTest, SteeringIsHandedOverOnce) {
  SessionObserver observer(*hub_, kId);
  EXPECT_FALSE(observer.take_steer());
  {
    // The steer lines are set directly under the hub's sessions_mutex, as a user's note arriving
    // mid-run would be.
    auto inner = inner_of(*hub_);
    std::lock_guard lock(inner->sessions_mutex);
    inner->sessions.at(kId).steer = {"also hotels", "under 100 euros"};
  }
  // Lines are joined with a newline, in the order they were queued.
  EXPECT_EQ(observer.take_steer(), "also hotels\nunder 100 euros");
  EXPECT_FALSE(observer.take_steer());
  Session s = copy_of(*hub_, kId);
  EXPECT_TRUE(s.steer.empty());
  // Taking the steer adds exactly one status event, and the cleared queue is written to the file
  // too.
  EXPECT_EQ(texts_of(s, "status"), std::vector<std::string>{"Folded your note into the running job."});
  EXPECT_TRUE(stored(kId).steer.empty());
}

// should_stop is true once the session is paused or stopped, or when the id names no session at
// all.
TEST_F(ObserverTest, ShouldStopOncePausedOrStoppedOrGone) {
  SessionObserver observer(*hub_, kId);
  EXPECT_FALSE(observer.should_stop());
  ASSERT_TRUE(hub_->pause(kId));
  EXPECT_TRUE(observer.should_stop());
  ASSERT_TRUE(hub_->stop(kId));
  EXPECT_TRUE(observer.should_stop());
  EXPECT_TRUE(SessionObserver(*hub_, "s_00000000000000ff").should_stop());
  // A missing session is ignored by everything else.
  SessionObserver gone(*hub_, "s_00000000000000ff");
  gone.action("browse", "x", "browser_click", std::nullopt);
  gone.note("site", "x");
  gone.location("x");
  EXPECT_FALSE(gone.take_steer());
  // Calls on an unknown id create nothing: the hub still lists only the two fixture sessions.
  EXPECT_EQ(hub_->list().size(), 2u);
}

// Screenshot seq numbers come from one counter shared by all sessions: a gets 1, b gets 2, then a
// gets 3. Each session keeps only its newest shot.
TEST_F(ObserverTest, ScreenshotsAreNumberedAcrossSessionsAndKeptInMemory) {
  SessionObserver a(*hub_, kId);
  SessionObserver b(*hub_, kOther);
  a.screen("browse", "image/png", "AAAA");
  b.screen("desktop", "image/jpeg", "BBBB");
  a.screen("browse", "image/png", "CCCC");
  auto shot = hub_->screen(kId);
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->data, "CCCC");
  EXPECT_EQ(shot->seq, 3u);
  EXPECT_EQ(hub_->screen(kOther)->seq, 2u);
  EXPECT_EQ(hub_->screen(kOther)->mode, "desktop");
  // view reports the seq of the newest shot, so a client can tell whether it already has that
  // image.
  EXPECT_EQ((*hub_->view(kId, 0))["screen_seq"], 3);
  // Image data stays in memory and is never written into the session file.
  EXPECT_EQ(core::read_file(sessions_dir() / (std::string(kId) + ".json"))->find("CCCC"), std::string::npos);
}

}  // namespace
}  // namespace velmor::session::testing
