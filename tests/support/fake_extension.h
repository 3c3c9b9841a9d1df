// The velmor Chrome extension as the app server sees it: a client of
// "/api/ext/" that says hello, long-polls "/api/ext/next" on a thread of
// its own, carries each command out through the test's handler and posts
// the result straight back, then polls again.
//
//   FakeExtension ext(server.port(), pairing_code);
//   ext.on_command([](const nlohmann::json& command) {     // {"id","name","arguments"}
//     return FakeExtension::Reply{{{"text", "page"}, {"url", "https://a.example/"}}};
//   });
//   ext.start();                                    // hello, then polling
//   ... a job runs in "Chrome" ...
//   ext.stop();                                     // interrupts the poll, says bye
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmor::testing {

class FakeExtension {
 public:
  struct Reply {
    std::optional<nlohmann::json> result;  // none: the command is never answered
    bool leave = false;  // say bye first (then post the result) and stop polling
  };
  using Handler = std::function<Reply(const nlohmann::json& command)>;

  FakeExtension(std::uint16_t port, std::string code, std::string version = "0.9.1");
  ~FakeExtension();  // stop(false)
  FakeExtension(const FakeExtension&) = delete;
  FakeExtension& operator=(const FakeExtension&) = delete;

  void on_command(Handler handler);
  // Says hello (false when it was not answered 200) and starts polling.
  bool start();
  // Ends polling, interrupting a poll that waits; with `bye`, tells the
  // server it is going.
  void stop(bool bye = true);

  // Every command fetched so far, in order, as the server sent it.
  std::vector<nlohmann::json> commands() const;
  bool wait_for_commands(std::size_t count, std::chrono::milliseconds timeout) const;
  // Whether the polling thread has ended (after leave, or an answer that
  // was not 200).
  bool stopped() const;
  // Any answer that was not what the protocol promises.
  std::vector<std::string> faults() const;

  // One request as the extension sends it: the pairing code in the header.
  struct Answer {
    int status = 0;
    nlohmann::json body;
  };
  Answer send(const std::string& method, const std::string& path, const std::string& body = "");

 private:
  void run();
  void fault(std::string what);

  std::uint16_t port_;
  std::string code_;
  std::string version_;
  Handler handler_;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<nlohmann::json> commands_;
  std::vector<std::string> faults_;
  bool stopping_ = false;
  bool stopped_ = true;
};

}  // namespace velmor::testing
