// The app's HTTP API as the MCP server sees it, on loopback: a cpp-httplib
// server on 127.0.0.1 that answers each request from what the test scripted
// for its method and target (path with query) and records every request
// exactly as it arrived. Unscripted requests get 404 "not found", as the
// app answers them. Thread-safe.
//
//   FakeApp app;
//   app.answer("GET", "/api/sessions", {{200, R"({"ok":true,"sessions":[]})"}});
//   ... velmor mcp --port {app.port()} ...
//   EXPECT_EQ(app.requests()[0].target, "/api/sessions");
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace velmor::testing {

struct AppAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json; charset=utf-8";

  static AppAnswer json(const nlohmann::json& value, int status = 200);
};

struct AppRequest {
  std::string method;
  std::string target;  // the path and query as sent, not decoded
  // Names lower-cased. httplib drops a header whose value is empty.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

class FakeApp {
 public:
  // On an ephemeral port, or on `port`; throws when it cannot bind.
  explicit FakeApp(std::uint16_t port = 0);
  ~FakeApp();
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  std::uint16_t port() const { return port_; }

  // Answers `method` `target` with these in turn; the last one again once
  // they are used up.
  void answer(const std::string& method, const std::string& target, std::vector<AppAnswer> answers);
  // Answers `method` `target` by calling `make` with the request.
  void answer_with(const std::string& method, const std::string& target,
                   std::function<AppAnswer(const AppRequest&)> make);

  std::vector<AppRequest> requests() const;
  // How many requests asked for `target` (with any method).
  std::size_t count(const std::string& target) const;

 private:
  struct Route {
    std::vector<AppAnswer> answers;
    std::size_t used = 0;
    std::function<AppAnswer(const AppRequest&)> make;
  };
  AppAnswer next_answer(const AppRequest& request);

  std::uint16_t port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;  // "{method} {target}"
  std::vector<AppRequest> requests_;
};

}  // namespace velmor::testing
