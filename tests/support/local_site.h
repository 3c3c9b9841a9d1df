// A web site on loopback for browser tests: a cpp-httplib server on an
// ephemeral port of 127.0.0.1 that answers GET and POST requests for the
// given paths with HTML made from the request's parameters (query and form
// body), counts the hits and records every request it receives.
//
//   LocalSite site({{"/", LocalSite::html("<button>Press me</button>")}});
//   ... browser_navigate {"url": site.url("/")} ...
//   EXPECT_EQ(site.hits("/ordered"), 0);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace velmor::testing {

class LocalSite {
 public:
  using Params = std::multimap<std::string, std::string>;
  using Page = std::function<std::string(const Params&)>;

  // Starts serving before returning; other paths answer 404.
  explicit LocalSite(std::map<std::string, Page> pages);
  ~LocalSite();  // stops the server and joins its thread
  LocalSite(const LocalSite&) = delete;
  LocalSite& operator=(const LocalSite&) = delete;

  // A page that is always this HTML.
  static Page html(std::string text);
  // "http://127.0.0.1:{port}{path}".
  std::string url(const std::string& path) const;
  // GET and POST requests for `path` so far. Thread-safe.
  int hits(const std::string& path) const;
  // Every request so far, answered or not, as "{method} {target}" (the
  // target with its query), in arrival order. Thread-safe.
  std::vector<std::string> requests() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, int> hits_;
  std::vector<std::string> requests_;
};

// `text` with <, > and & written as entities.
std::string escape_html(const std::string& text);

// The ref of the first accessibility-snapshot line with this role and name
// (`button "Press me" [ref=e3]` gives "e3"), or empty text.
std::string snapshot_ref(const std::string& snapshot, const std::string& role,
                         const std::string& name);

// The Chromium that browser tests drive, found on PATH, or none when it or
// npx is missing (the test should skip).
std::optional<std::string> chromium_for_tests();

}  // namespace velmor::testing
