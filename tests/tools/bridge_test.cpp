#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "support/env_guard.h"
#include "tools/bridge.h"

namespace velmor::tools {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kNotConnected =
    "the Chrome extension is not connected. Open Chrome with the velmor extension, or use the built-in browser.";

// A liveness clock the test moves by hand; waits still take real time.
struct FakeClock {
  std::atomic<std::int64_t> offset_ms{0};
  Clock::time_point base = Clock::now();
  void advance(std::chrono::milliseconds by) { offset_ms += by.count(); }
  BridgeOptions options(Clock::duration poll_wait = 20s) {
    return {.poll_wait = poll_wait, .alive_for = 8s,
            .now = [this] { return base + std::chrono::milliseconds(offset_ms.load()); }};
  }
};

TEST(BridgePairing, CodeFromTheEnvironmentOrSixDigits) {
  testing::CleanEnv env;
  env.set("VELMOR_PAIRING_CODE", "  pair-42 \t");
  {
    Bridge bridge;
    EXPECT_EQ(bridge.state().pairing_code, "pair-42");
    struct Case {
      std::string token;
      bool ok;
    } cases[] = {{"pair-42", true}, {"  pair-42\t", true}, {"pair-4", false},
                 {"pair-42x", false}, {"PAIR-42", false}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(bridge.check_token(c.token), c.ok) << "[" << c.token << "]";
  }
  env.set("VELMOR_PAIRING_CODE", "   ");
  const std::regex six("[0-9]{6}");
  for (int i = 0; i < 200; ++i) {
    Bridge bridge;
    std::string code = bridge.state().pairing_code;
    ASSERT_TRUE(std::regex_match(code, six)) << code;
    EXPECT_EQ(bridge.state().pairing_code, code);  // fixed for the bridge's life
    EXPECT_TRUE(bridge.check_token(code));
    EXPECT_FALSE(bridge.check_token(""));
  }
}

TEST(BridgeLiveness, HeardFromPollingAndBye) {
  FakeClock clock;
  Bridge bridge(clock.options(1s));
  EXPECT_FALSE(bridge.connected());
  auto refused = bridge.call("browser_snapshot", json::object(), 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Computer);
  EXPECT_EQ(refused.error().message(), kNotConnected);
  EXPECT_EQ(bridge.state().queue, 0u);

  bridge.seen("");
  EXPECT_TRUE(bridge.connected());
  EXPECT_EQ(bridge.state().version, "");
  bridge.seen("1.4.0");
  bridge.seen("");  // an empty report keeps the version
  EXPECT_EQ(bridge.state().version, "1.4.0");
  clock.advance(7999ms);
  EXPECT_TRUE(bridge.connected());
  clock.advance(1ms);
  EXPECT_FALSE(bridge.connected());

  // A sighting ahead of the clock (the clock stepped back) still counts.
  bridge.seen("");
  clock.advance(-60'000ms);
  EXPECT_TRUE(bridge.connected());
  clock.advance(60'000ms);

  // Bye: gone at once, and a posted result does not bring it back...
  bridge.bye();
  EXPECT_FALSE(bridge.connected());
  bridge.complete(1, json::object());
  EXPECT_FALSE(bridge.connected());
  // ...but a poll does: connected while it waits, however long, and for the
  // window after it returns empty.
  auto poll = std::async(std::launch::async, [&] { return bridge.next_command(); });
  while (bridge.connected() == false) std::this_thread::sleep_for(1ms);
  clock.advance(100'000ms);
  EXPECT_TRUE(bridge.connected());
  EXPECT_FALSE(poll.get());
  EXPECT_TRUE(bridge.connected());
  clock.advance(8s);
  EXPECT_FALSE(bridge.connected());
}

TEST(BridgeLiveness, AnEmptyPollWaitsItsWholeTime) {
  Bridge bridge({.poll_wait = 150ms});
  auto started = Clock::now();
  EXPECT_FALSE(bridge.next_command());
  EXPECT_GE(Clock::now() - started, 150ms);
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_TRUE(bridge.connected());
}

TEST(BridgeCalls, CommandsInOrderWithTheirResults) {
  Bridge bridge;  // the real 20-second poll: a waiting poll must wake at once
  bridge.seen("1");
  auto started = Clock::now();
  auto extension = std::async(std::launch::async, [&] {
    std::vector<Command> seen;
    for (int i = 0; i < 3; ++i) {
      auto command = bridge.next_command();
      if (!command) break;
      seen.push_back(*command);
      json result = command->name == "browser_tabs" ? json{{"error", "no active tab"}}
                    : command->name == "browser_done" ? json(nullptr)
                                                      : json{{"text", "page " + std::to_string(command->id)}};
      bridge.complete(command->id, result);
    }
    return seen;
  });

  auto first = bridge.call("browser_navigate", {{"url", "https://a.example/"}}, 5);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, json({{"text", "page 1"}}));
  auto failed = bridge.call("browser_tabs", {{"action", "list"}}, 5);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Computer);
  EXPECT_EQ(failed.error().to_string(), "computer: chrome: no active tab");
  auto done = bridge.call("browser_done", json::object(), 5);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, nullptr);
  EXPECT_LT(Clock::now() - started, 5s);

  auto seen = extension.get();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].id, 1u);
  EXPECT_EQ(seen[0].name, "browser_navigate");
  EXPECT_EQ(seen[0].arguments, json({{"url", "https://a.example/"}}));
  EXPECT_EQ(seen[1].id, 2u);
  EXPECT_EQ(seen[2].id, 3u);
  EXPECT_EQ(seen[2].name, "browser_done");
  EXPECT_EQ(bridge.state().queue, 0u);
}

TEST(BridgeCalls, TwoCallersGetTheirOwnResultsWhateverTheOrder) {
  Bridge bridge({.poll_wait = 2s});
  bridge.seen("1");
  auto call = [&](std::string name) {
    return std::async(std::launch::async, [&bridge, name] {
      return bridge.call(name, {{"who", name}}, 10);
    });
  };
  auto a = call("browser_snapshot");
  auto b = call("browser_find");
  auto one = bridge.next_command();
  auto two = bridge.next_command();
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->id, two->id);
  // Answered in the opposite order to the one they were fetched in.
  bridge.complete(two->id, {{"text", two->arguments["who"]}});
  bridge.complete(one->id, {{"text", one->arguments["who"]}});
  EXPECT_EQ(a.get().value(), json({{"text", "browser_snapshot"}}));
  EXPECT_EQ(b.get().value(), json({{"text", "browser_find"}}));
}

TEST(BridgeCalls, UnansweredCommandsAreWithdrawnAtTheLimit) {
  Bridge bridge({.poll_wait = 100ms});
  bridge.seen("1");  // connected, but nothing polls
  auto waiting = std::async(std::launch::async, [&] { return bridge.call("browser_snapshot", json::object(), 3); });
  while (bridge.state().queue < 1) std::this_thread::sleep_for(1ms);

  auto started = Clock::now();
  auto gave_up = bridge.call("browser_done", json::object(), 1);
  auto took = Clock::now() - started;
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().to_string(), "computer: chrome did not answer `browser_done` within 1s");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 2500ms);
  // Only the call that gave up lost its command; the other keeps its place.
  EXPECT_EQ(bridge.state().queue, 1u);
  auto next = bridge.next_command();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->name, "browser_snapshot");
  bridge.complete(next->id, {{"text", "ok"}});
  EXPECT_TRUE(waiting.get());
  // The withdrawn command never reaches the extension.
  EXPECT_FALSE(bridge.next_command());
}

TEST(BridgeCalls, ExtensionGoneDuringAStep) {
  Bridge bridge({.poll_wait = 100ms});
  bridge.seen("1");
  // Queued and never fetched: bye drops it, the call runs into its limit.
  auto queued = std::async(std::launch::async, [&] { return bridge.call("browser_click", json::object(), 1); });
  while (bridge.state().queue < 1) std::this_thread::sleep_for(1ms);
  bridge.bye();
  EXPECT_EQ(bridge.state().queue, 0u);
  EXPECT_EQ(queued.get().error().message(), "chrome did not answer `browser_click` within 1s");

  // Fetched, then the extension went away: the same.
  bridge.seen("1");
  auto fetched = std::async(std::launch::async, [&] { return bridge.call("browser_type", json::object(), 1); });
  ASSERT_TRUE(bridge.next_command());
  bridge.bye();
  EXPECT_EQ(fetched.get().error().message(), "chrome did not answer `browser_type` within 1s");
  // And the next step finds it gone at once.
  EXPECT_EQ(bridge.call("browser_snapshot", json::object(), 1).error().message(), kNotConnected);
}

// A long poll whose client has gone (a suspended service worker, a cut
// connection) must never take a command: it would be written to nobody and
// the job would wait out its whole limit.
TEST(BridgeDelivery, ACommandReachesTheLivePollNotOneWhoseClientHasGone) {
  FakeClock clock;
  Bridge bridge(clock.options());  // 20-second polls: only the cut can end the dead one early
  std::atomic<bool> cut{false};
  std::atomic<int> dead_asked{0}, live_asked{0};
  auto dead = std::async(std::launch::async, [&] {
    return bridge.next_command([&] { ++dead_asked; return cut.load(); });
  });
  auto live = std::async(std::launch::async, [&] {
    return bridge.next_command([&] { ++live_asked; return false; });
  });
  while (dead_asked == 0 || live_asked == 0) std::this_thread::sleep_for(1ms);

  cut = true;
  auto call = std::async(std::launch::async, [&] {
    return bridge.call("browser_navigate", {{"url", "https://a.example/"}}, 10);
  });
  auto started = Clock::now();
  ASSERT_EQ(dead.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(dead.get());
  auto fetched = live.get();
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->name, "browser_navigate");
  bridge.complete(fetched->id, {{"text", "page"}});
  EXPECT_EQ(call.get().value(), json({{"text", "page"}}));
  EXPECT_LT(Clock::now() - started, 5s);
}

TEST(BridgeDelivery, ACutPollLeavesAtOnceAndStopsCountingAsPolling) {
  FakeClock clock;
  Bridge bridge(clock.options());
  std::atomic<bool> cut{false};
  auto poll = std::async(std::launch::async, [&] { return bridge.next_command([&] { return cut.load(); }); });
  while (!bridge.connected()) std::this_thread::sleep_for(1ms);
  clock.advance(30s);
  EXPECT_TRUE(bridge.connected());  // a waiting poll keeps it connected...
  cut = true;
  ASSERT_EQ(poll.wait_for(5s), std::future_status::ready);  // ...until its client goes, not 20 s later
  EXPECT_FALSE(poll.get());
  // Nobody is there: the cut is no sighting, and the last one is old.
  EXPECT_FALSE(bridge.connected());
}

TEST(BridgeDelivery, AnUnwrittenCommandGoesBackToTheFront) {
  Bridge bridge({.poll_wait = 100ms});
  bridge.seen("1");
  auto first = std::async(std::launch::async, [&] { return bridge.call("browser_click", {{"ref", "e2"}}, 10); });
  while (bridge.state().queue < 1) std::this_thread::sleep_for(1ms);
  auto handed = bridge.next_command();
  ASSERT_TRUE(handed);
  auto second = std::async(std::launch::async, [&] { return bridge.call("browser_snapshot", json::object(), 10); });
  while (bridge.state().queue < 1) std::this_thread::sleep_for(1ms);

  bridge.give_back(*handed);  // its answer could not be written
  EXPECT_EQ(bridge.state().queue, 2u);
  auto again = bridge.next_command();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, handed->id);  // ahead of the later command, fetched once more
  EXPECT_EQ(again->arguments, json({{"ref", "e2"}}));
  auto then = bridge.next_command();
  ASSERT_TRUE(then);
  EXPECT_EQ(then->name, "browser_snapshot");
  bridge.complete(then->id, {{"text", "b"}});
  bridge.complete(again->id, {{"text", "a"}});
  EXPECT_EQ(first.get().value(), json({{"text", "a"}}));
  EXPECT_EQ(second.get().value(), json({{"text", "b"}}));

  // Not given back once its call has given up, nor after bye.
  auto gave_up = std::async(std::launch::async, [&] { return bridge.call("browser_hover", json::object(), 1); });
  while (bridge.state().queue < 1) std::this_thread::sleep_for(1ms);
  auto late = bridge.next_command();
  ASSERT_TRUE(late);
  EXPECT_FALSE(gave_up.get());
  bridge.give_back(*late);
  EXPECT_EQ(bridge.state().queue, 0u);

  auto dropped = std::async(std::launch::async, [&] { return bridge.call("browser_type", json::object(), 1); });
  while (bridge.state().queue < 1) std::this_thread::sleep_for(1ms);
  auto fetched = bridge.next_command();
  ASSERT_TRUE(fetched);
  bridge.bye();
  bridge.give_back(*fetched);
  EXPECT_EQ(bridge.state().queue, 0u);
  EXPECT_FALSE(dropped.get());
}

}  // namespace
}  // namespace velmor::tools
