// wait_for_job over a simulated clock against the fake app: when a wait
// ends, how long it may last and how often it looks.
#include <gtest/gtest.h>

#include "mcp_server/app_client.h"
#include "mcp_server/fake_app.h"
#include "mcp_server/mcp_tools.h"

namespace velmor::mcp_server {
namespace {

using velmor::testing::AppAnswer;
using velmor::testing::FakeApp;

// The single view path every answer is registered under; after=0 stays the same on every poll, so
// app.count(kView) counts the polls one wait made.
constexpr const char* kView = "/api/sessions/s_00000000000000a1?after=0";

// Builds a session in which nobody is needed and nothing is queued or current; keys in more
// replace these defaults, so session("idle", {{"queue", 1}}) differs from the base only in its
// queue.
json session(const std::string& status, json more = json::object()) {
  json s{{"id", "s_00000000000000a1"}, {"status", status}, {"queue", 0}, {"current", nullptr},
         {"needs_confirm", false}, {"confirm_kind", ""}, {"question", nullptr}};
  s.update(more);
  return s;
}

// Wraps a session and its events in a successful view body, the shape each poll of the wait reads.
AppAnswer view(json s, json events = json::array()) {
  return AppAnswer::json({{"ok", true}, {"session", std::move(s)}, {"events", std::move(events)}});
}

class Wait : public ::testing::Test {
 protected:
  // Every call targets the same session id, so tests pass only the seconds argument, or leave it
  // out.
  Result<std::string> wait(json arguments) {
    arguments["id"] = "s_00000000000000a1";
    return call_tool(client, "wait_for_job", arguments, clock);
  }

  FakeApp app;
  AppClient client{app.port(), "tok"};
  std::chrono::steady_clock::time_point now{};
  std::chrono::milliseconds slept{0};
  // Nothing sleeps for real: each sleep adds its duration to both now and slept, so slept is the
  // total simulated time a wait spent between polls.
  Clock clock{[this] { return now; },
              [this](std::chrono::milliseconds d) {
                slept += d;
                now += d;
              }};
};

TEST_F(Wait, NewSessionIsNotDoneUntilItsTasksHaveRun) {
  // Just created: idle with the task queued; then taken but not yet
  // running; then running; then done.
  app.answer("GET", kView,
             {view(session("idle", {{"queue", 1}})), view(session("idle", {{"current", "book it"}})),
              view(session("running", {{"current", "book it"}}), {{{"kind", "action"}}}),
              view(session("idle"), {{{"kind", "action"}}, {{"kind", "reply"}, {"text", "Booked."}}})});
  auto text = wait({{"seconds", 60}});
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, "status: idle\nreply: Booked.\nsteps: 1");
  // Four views with two seconds between each make six seconds; the first three are not done
  // because a task is queued, taken or running.
  EXPECT_EQ(app.count(kView), 4u);
  EXPECT_EQ(slept, std::chrono::seconds(6));
}

TEST_F(Wait, EndsAtOnceWhenThePersonIsNeededOrTheSessionStopped) {
  struct Case {
    const char* name;
    json session;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"approval while a task waits",
       session("paused", {{"needs_confirm", true}, {"confirm_kind", "action"}, {"question", "Pay $12?"},
                          {"queue", 1}}),
       "status: paused (waiting for the person: action \u2014 Pay $12?)\nsteps: 0"},
      {"stopped with a current task kept", session("stopped", {{"current", "x"}}), "status: stopped\nsteps: 0"},
  };
  for (const auto& c : cases) {
    app.answer("GET", kView, {view(c.session)});
    std::size_t before = app.count(kView);
    auto text = wait({{"seconds", 60}});
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, c.text) << c.name;
    // Each case costs exactly one view, and slept is still zero after both, so neither case waited
    // at all.
    EXPECT_EQ(app.count(kView) - before, 1u) << c.name;
  }
  EXPECT_EQ(slept, std::chrono::seconds(0));
}

TEST_F(Wait, RunningOrPausedWaitsToTheDeadlineLookingEveryTwoSeconds) {
  struct Case {
    json seconds;
    std::size_t views;
  };
  // Views at 0, 2, ... up to the deadline, the last one at or past it.
  const std::vector<Case> cases = {
      {0, 1}, {5, 4}, {5000, 301}, {json(), 61}, {-1, 61}, {1.5, 61}, {"10", 61}};
  // Deadline 5 gives polls at 0, 2, 4 and 6, so 4 views; 5000 is capped at 600 for 301 views;
  // every unusable value falls back to 120, so 61 views.
  for (const auto& c : cases) {
    // One answer serves every poll of a case, and the status flips with the parity of the case's
    // view count so both running and paused are shown to wait the full time.
    app.answer("GET", kView, {view(session(c.views % 2 ? "running" : "paused"))});
    std::size_t before = app.count(kView);
    slept = std::chrono::milliseconds(0);
    json arguments = json::object();
    if (!c.seconds.is_null()) arguments["seconds"] = c.seconds;
    auto text = wait(arguments);
    ASSERT_TRUE(text) << c.seconds;
    EXPECT_EQ(app.count(kView) - before, c.views) << c.seconds;
    // slept is reset for each case, and views minus one gaps of two seconds make the expected
    // total.
    EXPECT_EQ(slept, std::chrono::seconds(2 * (c.views - 1))) << c.seconds;
  }
}

TEST_F(Wait, AFailedViewEndsTheWaitWithItsError) {
  // The first poll succeeds and the second gets a 404; the wait ends with that error after two
  // views instead of polling on.
  app.answer("GET", kView,
             {view(session("running")), AppAnswer::json({{"error", "no such session"}, {"ok", false}}, 404)});
  auto text = wait({{"seconds", 60}});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().to_string(), R"(computer: velmor app: HTTP 404: {"error":"no such session","ok":false})");
  EXPECT_EQ(app.count(kView), 2u);
}

TEST(WaitLimit, IntegersUpTo600ElseTwoMinutes) {
  struct Case {
    json arguments;
    int seconds;
  };
  const std::vector<Case> cases = {
      {{{"seconds", 0}}, 0},      {{{"seconds", 45}}, 45},   {{{"seconds", 600}}, 600},
      {{{"seconds", 601}}, 600},  {{{"seconds", 18446744073709551615ull}}, 600},
      {{{"seconds", -5}}, 120},   {{{"seconds", 2.0}}, 120}, {{{"seconds", "30"}}, 120},
      {{{"seconds", nullptr}}, 120}, {json::object(), 120},  {json(), 120},
  };
  // Only non-negative integers count, capped at 600 even for a huge unsigned value; a negative, a
  // float even when whole, a string, null, a missing key or a non-object all fall back to 120.
  for (const auto& c : cases) EXPECT_EQ(wait_limit(c.arguments).count(), c.seconds) << c.arguments;
}

}  // namespace
}  // namespace velmor::mcp_server
