/*
 * Tests BrowserPark, the keyed store that holds browsers between uses, with fake browsers and a
 * clock that the fixture controls. Parking places a browser and its page URL under a key. take
 * removes and returns it, peek reports it without removing it, and drop and close_all close
 * entries. Entries older than 1200 s are closed and not returned. Each fake writes to a shared
 * Journal that outlives it, recording how often it was closed and whether the park could be
 * queried during that close.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "tools/browser.h"

namespace velmor::tools {
namespace {

using namespace std::chrono_literals;

// What happened to the fakes, kept outside them: the park frees a browser
// right after closing it.
struct Journal {
  std::map<std::string, int> closes;
  std::map<std::string, bool> park_free_while_closing;
};

// A browser that notes its closes and checks, while closing, that the park
// it sits in is not locked (a locked park would leave the probe waiting).
struct FakeBrowser : BrowserTool {
  // Each fake holds a pointer back to its park so that close can probe it.
  FakeBrowser(std::string n, std::shared_ptr<Journal> j, BrowserPark* p, bool s = true)
      : name(std::move(n)), journal(std::move(j)), park(p), is_started(s) {}
  Result<ToolResult> call(const ToolCall&) override { return ToolResult{name, {}, {}}; }
  void close() override {
    ++journal->closes[name];
    // The probe calls size() on another thread. If the park's lock were held during close, the
    // probe would not finish within 2 s, and false would be recorded.
    auto probe = std::async(std::launch::async, [p = park] { return p->size(); });
    journal->park_free_while_closing[name] = probe.wait_for(2s) == std::future_status::ready;
  }
  void set_focus(std::string) override {}
  // Setting is_started to false lets a test park a browser that never started.
  bool started() const override { return is_started; }

  std::string name;
  std::shared_ptr<Journal> journal;
  BrowserPark* park;
  bool is_started;
};

class Park : public ::testing::Test {
 protected:
  void put(const std::string& key, const std::string& name,
           std::optional<std::string> url = std::nullopt, bool started = true) {
    park_.park(key, std::make_unique<FakeBrowser>(name, journal_, &park_, started), std::move(url));
  }
  // The cast relies on put() parking only FakeBrowser objects.
  static std::string name_of(const ParkedBrowser& p) {
    return static_cast<FakeBrowser*>(p.browser.get())->name;
  }

  // The clock starts at an arbitrary 1 h and moves only when a test adds to now_, so expiry points
  // are exact.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point(1h);
  // The park reads the time only through this lambda.
  BrowserPark park_{[this] { return now_; }};
  // Shared with every fake, so its records survive after the park frees a browser.
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
};

TEST_F(Park, TakeReturnsTheBrowserWithItsPageOnce) {
  put("s_1", "first", "https://example.com/cart");
  put("s_2", "second");
  auto taken = park_.take("s_1");
  ASSERT_TRUE(taken);
  EXPECT_EQ(name_of(*taken), "first");
  EXPECT_EQ(taken->url, "https://example.com/cart");
  EXPECT_FALSE(park_.take("s_1"));
  EXPECT_EQ(park_.size(), 1u);
  EXPECT_TRUE(journal_->closes.empty());
}

TEST_F(Park, ParkingUnderAnOccupiedKeyClosesTheOlderOutsideTheLock) {
  put("s_1", "old");
  put("s_1", "newer");
  // Parking under an occupied key closes the old browser exactly once and keeps the newer one.
  EXPECT_EQ(journal_->closes["old"], 1);
  EXPECT_TRUE(journal_->park_free_while_closing["old"]);
  auto taken = park_.take("s_1");
  ASSERT_TRUE(taken);
  EXPECT_EQ(name_of(*taken), "newer");
}

TEST_F(Park, EntriesExpireAfterTwentyMinutes) {
  put("a", "a");
  put("b", "b");
  now_ += 1200s;
  // At exactly 1200 s an entry is still kept, so expiry needs more than 1200 s.
  auto a = park_.take("a");  // exactly 1200 s old is still kept
  ASSERT_TRUE(a);
  EXPECT_EQ(name_of(*a), "a");
  now_ += 1s;
  // At 1201 s, take closes the expired browser and returns nothing.
  EXPECT_FALSE(park_.take("b"));  // 1201 s: closed, not returned
  EXPECT_EQ(journal_->closes["b"], 1);
  EXPECT_TRUE(journal_->park_free_while_closing["b"]);
  EXPECT_EQ(park_.size(), 0u);
}

TEST_F(Park, ParkingSweepsExpiredEntriesOfOtherKeys) {
  put("old", "old");
  now_ += 1201s;
  // Parking under one key also sweeps expired entries under other keys.
  put("fresh", "fresh");
  EXPECT_EQ(journal_->closes["old"], 1);
  EXPECT_EQ(park_.size(), 1u);
}

TEST_F(Park, PeekLeavesTheBrowserParkedUntilItExpires) {
  put("s_1", "first", "https://example.com/login");
  auto seen = park_.peek("s_1");
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->own_chrome);
  EXPECT_EQ(seen->url, "https://example.com/login");
  EXPECT_FALSE(park_.peek("s_2"));
  now_ += 1200s;
  EXPECT_TRUE(park_.peek("s_1"));
  now_ += 1s;
  EXPECT_FALSE(park_.peek("s_1"));
  // When expiry is seen through peek, nothing is returned, and the browser is not closed.
  EXPECT_EQ(journal_->closes["first"], 0);
}

// A browser whose started() is false and a null browser are both refused, leaving the park empty.
TEST_F(Park, NeverStartedBrowsersAreNotKept) {
  put("s_1", "idle", std::nullopt, false);
  park_.park("s_2", nullptr, std::nullopt);
  EXPECT_EQ(park_.size(), 0u);
}

TEST_F(Park, DropAndCloseAllCloseEveryBrowserOutsideTheLock) {
  for (const char* key : {"a", "b", "c"}) put(key, key);
  park_.drop("b");
  // Dropping a key that is not present closes nothing.
  park_.drop("missing");
  EXPECT_EQ(journal_->closes, (std::map<std::string, int>{{"b", 1}}));
  park_.close_all();
  EXPECT_EQ(journal_->closes, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}}));
  // Every close in this test, whether from drop or close_all, ran with the park unlocked.
  for (const auto& [name, free] : journal_->park_free_while_closing) EXPECT_TRUE(free) << name;
  EXPECT_EQ(park_.size(), 0u);
}

}  // namespace
}  // namespace velmor::tools
