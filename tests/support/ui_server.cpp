/*
 * Starts a real `velmor ui` process and talks to it with hand-built HTTP. The constructor spawns
 * it with a cleaned environment, starts a thread that appends standard error to `err_` under
 * `mutex_` and signals `changed_`, then waits until the address line shows up or standard error
 * closes; the port comes from that line and the token from ui.token in the home folder.
 * http_request builds the bytes, http_exchange sends them on a fresh socket and reads until the
 * server closes, and parse_answer splits the raw bytes into status, headers and body.
 */
#include "support/ui_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/env_guard.h"
#include "support/run_velmor.h"

namespace velmor::testing {

namespace {

#ifdef MSG_NOSIGNAL
// Makes send on a connection the peer closed return an error instead of raising SIGPIPE in the
// test process.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

std::string lower(std::string s) {
  // The cast avoids passing a negative char to tolower, which is undefined.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void parse_answer(HttpAnswer& answer) {
  auto head_end = answer.raw.find("\r\n\r\n");
  // Without a blank line the status stays 0 and the body empty, while raw still holds what
  // arrived.
  if (head_end == std::string::npos) return;
  std::istringstream head(answer.raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::smatch m;
  // "HTTP/1.1 404 Not Found" gives status 404 and reason "Not Found"; any other version leaves
  // status 0.
  static const std::regex status_line(R"(HTTP/1\.1 (\d{3}) (.*))");
  if (!std::regex_match(line, m, status_line)) return;
  answer.status = std::stoi(m[1]);
  answer.reason = m[2];
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    answer.headers.emplace_back(line.substr(0, colon), value);
  }
  // Everything after the head, with no Content-Length trimming or chunk decoding.
  answer.body = answer.raw.substr(head_end + 4);
}

}  // namespace

std::optional<std::string> HttpAnswer::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(std::string(name))) return v;
  return std::nullopt;
}

// allow_exceptions false makes a non-JSON body give a discarded value instead of throwing.
nlohmann::json HttpAnswer::json() const { return nlohmann::json::parse(body, nullptr, false); }

HttpAnswer http_exchange(std::uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds timeout, bool close_write) {
  HttpAnswer answer;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    answer.error = std::strerror(errno);
    return answer;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    answer.error = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return answer;
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, kSendFlags);
    // Sending stops on an error, but the reply is still read.
    if (n <= 0) break;  // the server may answer before reading it all
    sent += static_cast<std::size_t>(n);
  }
  // Half-closing lets a server that reads until end of input see the request end.
  if (close_write) ::shutdown(fd, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    // Recomputed each turn so interrupted polls do not stretch the overall timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      answer.error = "timed out";
      break;
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A poll timeout loops back, and the check above reports "timed out".
    if (r <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The server closing the connection is the normal end of an answer.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      answer.error = std::string("recv: ") + std::strerror(errno);
      break;
    }
    answer.raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Parsed even after a timeout or receive error, so a partial answer can still carry a status.
  parse_answer(answer);
  return answer;
}

std::string http_request(std::uint16_t port, const std::string& method, const std::string& path,
                         const std::string& body,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // Always sent for POST, so an empty POST says "Content-Length: 0".
  if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n" + body;
  return out;
}

UiServer::UiServer(UiServerOptions options) {
  scratch_ = std::make_unique<TempDir>();
  home_ = options.home.empty() ? scratch_->path() / "home" : options.home;
  core::ProcessSpec spec;
  spec.program = velmor_binary().string();
  // Port 0 lets the server pick a free port, which it then prints on standard error.
  spec.args = {"ui", "--port", "0"};
  spec.args.insert(spec.args.end(), options.args.begin(), options.args.end());
  spec.cwd = options.cwd.empty() ? scratch_->path() : options.cwd;
  // These variables are removed so the child does not inherit the test runner's values.
  for (const char* name : kSettingVariables) spec.env_remove.push_back(name);
  for (const char* name : {"VELMOR_DATA_DIR", "VELMOR_UI_TOKEN", "VELMOR_EXIT_WITH_PARENT"})
    spec.env_remove.push_back(name);
  spec.env_set["VELMOR_HOME"] = home_.string();
  for (const auto& [k, v] : options.env) spec.env_set[k] = v;
  spec.stdin_mode = options.stdin_pipe ? core::Stdio::Pipe : core::Stdio::Null;
  spec.stdout_mode = core::Stdio::Null;
  spec.stderr_mode = core::Stdio::Pipe;
  auto proc = core::Process::spawn(spec);
  if (!proc) {
    // On a failed spawn the reason is in `err_`, the port stays 0 and started() is false.
    err_ = proc.error().to_string();
    return;
  }
  process_.emplace(std::move(*proc));
  int fd = process_->stderr_fd();
  // The thread ends when the read returns end of input or an error, as happens once the process is
  // gone.
  reader_ = std::thread([this, fd] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        // Lets the constructor's wait end early when the process dies before printing its address.
        err_closed_ = true;
        changed_.notify_all();
        return;
      }
      err_.append(buf, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  });
  static const std::regex address(R"(velmor ui http://127\.0\.0\.1:(\d+)/\n)");
  std::unique_lock lock(mutex_);
  std::smatch m;
  changed_.wait_for(lock, options.start_timeout, [&] {
    return err_closed_ || std::regex_search(err_, m, address);
  });
  // Searched again because the wait may have ended by timeout or closed standard error with no
  // match.
  if (!std::regex_search(err_, m, address)) return;
  port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
  std::ifstream in(home_ / "ui.token");
  // A missing token file leaves the token empty.
  std::getline(in, token_);
}

UiServer::~UiServer() {
  // Stopping the whole group also ends processes the server started; standard error then closes
  // and the reader can be joined.
  if (process_) process_->stop_group(std::chrono::milliseconds(2000));
  if (reader_.joinable()) reader_.join();
}

HttpAnswer UiServer::request(const std::string& method, const std::string& path,
                             const std::string& body,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
  // Each request uses a new connection with the default 30-second limit.
  return http_exchange(port_, http_request(port_, method, path, body, headers));
}

HttpAnswer UiServer::get(const std::string& path) { return request("GET", path, "", {}); }

HttpAnswer UiServer::post(const std::string& path, const std::string& body) {
  return request("POST", path, body, {{"X-Velmor-Token", token_}});
}

HttpAnswer UiServer::del(const std::string& path) {
  return request("DELETE", path, "", {{"X-Velmor-Token", token_}});
}

std::string UiServer::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool UiServer::wait_for_err(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Rechecked at each notification; an already closed standard error does not end the wait early.
  return changed_.wait_for(lock, timeout, [&] { return err_.find(text) != std::string::npos; });
}

std::optional<int> UiServer::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Polled every 20 ms until the deadline.
    if (auto status = process_->try_wait()) return status->code;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

void UiServer::close_stdin() { process_->close_stdin(); }

}  // namespace velmor::testing
