/*
 * Keeps parked browsers in a vector under one mutex, keyed by session. park, take and close_all
 * move entries out under the lock and close their browsers only after it is released, because
 * closing can wait on a browser server. park replaces any entry under the same key, so each key
 * holds at most one browser. take hands ownership back to the caller. The free functions forward
 * to the one static instance.
 */
#include <algorithm>

#include "tools/browser.h"

namespace velmor::tools {

// The clock is read for every parking time and every expiry check.
BrowserPark::BrowserPark(Clock now) : now_(std::move(now)) {}

BrowserPark& BrowserPark::global() {
  static BrowserPark park;
  return park;
}

// The caller must hold mutex_. An entry is removed when it is under `key` or more than kExpiry
// old.
std::vector<BrowserPark::Entry> BrowserPark::remove_locked(const std::string* key) {
  auto now = now_();
  std::vector<Entry> removed;
  auto gone = [&](const Entry& e) {
    // Exactly 1200 seconds old is still kept.
    return (key && e.key == *key) || now - e.parked_at > kExpiry;
  };
  for (auto& e : entries_)
    if (gone(e)) removed.push_back(std::move(e));
  // Entries moved out above are left with null browsers, and this sweep deletes them.
  std::erase_if(entries_, [](const Entry& e) { return !e.parked.browser; });
  return removed;
}

namespace {

// Closing can wait on a browser server: never under the park's lock.
void close_each(std::vector<std::unique_ptr<BrowserTool>> browsers) {
  for (auto& browser : browsers) browser->close();
}

template <class Entries>
std::vector<std::unique_ptr<BrowserTool>> browsers_of(Entries& entries) {
  std::vector<std::unique_ptr<BrowserTool>> out;
  for (auto& e : entries)
    if (e.parked.browser) out.push_back(std::move(e.parked.browser));
  return out;
}

}  // namespace

void BrowserPark::park(const std::string& key, std::unique_ptr<BrowserTool> browser,
                       std::optional<std::string> url) {
  // A null or never-started browser is not parked. It is destroyed here without close being
  // called.
  if (!browser || !browser->started()) return;
  std::vector<Entry> removed;
  {
    std::lock_guard lock(mutex_);
    // Any browser already parked under this key is closed after the lock is released.
    removed = remove_locked(&key);
    entries_.push_back(Entry{key, ParkedBrowser{std::move(browser), std::move(url)}, now_()});
  }
  close_each(browsers_of(removed));
}

std::optional<ParkedBrowser> BrowserPark::take(const std::string& key) {
  std::vector<Entry> expired;
  std::optional<ParkedBrowser> taken;
  {
    std::lock_guard lock(mutex_);
    expired = remove_locked(nullptr);
    // Expired entries are swept first, so a browser past its expiry is closed rather than
    // returned.
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.key == key; });
    if (it != entries_.end()) {
      taken = std::move(it->parked);
      entries_.erase(it);
    }
  }
  close_each(browsers_of(expired));
  return taken;
}

// Does not sweep. It applies the expiry test itself, so expired entries stay stored until the next
// park or take.
std::optional<ParkedInfo> BrowserPark::peek(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  for (const auto& e : entries_)
    if (e.key == key && e.parked.browser && now - e.parked_at <= kExpiry)
      return ParkedInfo{e.parked.browser->own_chrome(), e.parked.url};
  return std::nullopt;
}

void BrowserPark::drop(const std::string& key) {
  // take has already released the lock, so this close runs outside it.
  if (auto parked = take(key)) parked->browser->close();
}

void BrowserPark::close_all() {
  std::vector<Entry> all;
  {
    std::lock_guard lock(mutex_);
    // The swap empties the park under the lock. Closing the browsers follows without it.
    all.swap(entries_);
  }
  close_each(browsers_of(all));
}

// Counts entries that have expired but have not been swept yet.
std::size_t BrowserPark::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void park_browser(const std::string& key, std::unique_ptr<BrowserTool> browser,
                  std::optional<std::string> url) {
  BrowserPark::global().park(key, std::move(browser), std::move(url));
}

std::optional<ParkedBrowser> take_parked_browser(const std::string& key) {
  return BrowserPark::global().take(key);
}

std::optional<ParkedInfo> peek_parked_browser(const std::string& key) {
  return BrowserPark::global().peek(key);
}

void drop_parked_browser(const std::string& key) { BrowserPark::global().drop(key); }

void close_parked_browsers() { BrowserPark::global().close_all(); }

}  // namespace velmor::tools
