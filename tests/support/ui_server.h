// The real `velmor ui` on a free port of 127.0.0.1 for end-to-end tests,
// and a plain HTTP/1.1 client over raw sockets that shows every byte.
//
//   UiServer server({.args = {"--demo"}});        // waits for the start-up lines
//   auto created = server.post("/api/sessions", R"({"message":"hi"})");   // with the token
//   EXPECT_EQ(created.status, 200);
//   auto raw = http_exchange(server.port(), "GET /api/health HTTP/1.1\r\n\r\n");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "support/temp_dir.h"

namespace velmor::testing {

// One answer as it came over the wire.
struct HttpAnswer {
  int status = 0;          // 0 when nothing parseable arrived
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  std::string raw;         // every byte received
  std::string error;       // a connect or receive failure, else empty

  std::optional<std::string> header(std::string_view name) const;  // any case
  nlohmann::json json() const;  // discarded when the body is not JSON
};

// Sends `bytes` on a new connection and reads until the server closes (or
// `timeout`). `close_write` half-closes after sending.
HttpAnswer http_exchange(std::uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30),
                         bool close_write = false);
// A well-formed request: Host 127.0.0.1:{port}, Content-Length when there
// is a body, and the extra headers in order.
std::string http_request(std::uint16_t port, const std::string& method, const std::string& path,
                         const std::string& body = "",
                         const std::vector<std::pair<std::string, std::string>>& headers = {});

struct UiServerOptions {
  std::vector<std::string> args;             // after "ui --port 0"
  std::map<std::string, std::string> env;    // added to a clean setting environment
  std::filesystem::path home;                // VELMOR_HOME; a fresh one when empty
  std::filesystem::path cwd;                 // a fresh folder when empty
  bool stdin_pipe = false;                   // keep standard input open as a pipe
  std::chrono::milliseconds start_timeout{30000};
};

class UiServer {
 public:
  explicit UiServer(UiServerOptions options = {});
  ~UiServer();  // stops the server's process group
  UiServer(const UiServer&) = delete;
  UiServer& operator=(const UiServer&) = delete;

  // False when the server did not print its address in time; `err()` says why.
  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::filesystem::path& home() const { return home_; }
  core::Process& process() { return *process_; }

  // A request with Host set; POST and DELETE carry the token.
  HttpAnswer get(const std::string& path);
  HttpAnswer post(const std::string& path, const std::string& body = "");
  HttpAnswer del(const std::string& path);
  HttpAnswer request(const std::string& method, const std::string& path, const std::string& body,
                     const std::vector<std::pair<std::string, std::string>>& headers);

  // Everything written to standard error so far.
  std::string err() const;
  // Waits until standard error contains `text`; false on timeout.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for the process to end; its exit code (-1 for a signal), or none
  // on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // Closes the server's standard input (with stdin_pipe).
  void close_stdin();

 private:
  std::unique_ptr<TempDir> scratch_;
  std::filesystem::path home_;
  std::optional<core::Process> process_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string err_;
  bool err_closed_ = false;
  std::uint16_t port_ = 0;
  std::string token_;
};

}  // namespace velmor::testing
