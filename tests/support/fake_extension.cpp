/*
 * Plays the browser-extension side of the app server's "/api/ext/" protocol over raw loopback
 * sockets. start() says hello and starts a thread that runs run(), which long-polls
 * "/api/ext/next", records each command, hands it to the current handler and posts the handler's
 * result. stop() sets stopping_, which both run() and send() check, then joins that thread. The
 * handler, commands, faults and both flags are shared with the polling thread and touched only
 * under mutex_, and changed_ is notified when a command is recorded or the thread ends.
 */
#include "support/fake_extension.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace velmor::testing {
namespace {

using nlohmann::json;

// The long poll holds for 20 seconds; a little more covers a slow server.
constexpr std::chrono::seconds kExchangeLimit{40};

}  // namespace

FakeExtension::FakeExtension(std::uint16_t port, std::string code, std::string version)
    : port_(port), code_(std::move(code)), version_(std::move(version)) {
  // The default handler answers every command with an empty text result, so commands are answered
  // even before on_command() is called.
  handler_ = [](const json&) { return Reply{json{{"text", ""}}}; };
}

// Joins the polling thread without saying bye; a thread waiting in a long poll is released within
// about 20 ms by the stopping_ check in send().
FakeExtension::~FakeExtension() { stop(false); }

void FakeExtension::on_command(Handler handler) {
  std::lock_guard lock(mutex_);
  // Takes effect from the next command: run() copies the handler under this lock and calls the
  // copy outside it.
  handler_ = std::move(handler);
}

FakeExtension::Answer FakeExtension::send(const std::string& method, const std::string& path,
                                          const std::string& body) {
  Answer answer;
  // Each call opens its own connection and reads until the server closes it; a failure before the
  // request is sent returns status 0 and a null body.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return answer;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return answer;
  }
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                        "\r\nX-Velmor-Token: " + code_ + "\r\nContent-Type: application/json\r\n";
  if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL keeps a peer that closed early from raising SIGPIPE; a failed send just stops
    // sending, and whatever reply arrives is still read.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // Read until the server closes, looking up every 20 ms so that stop()
  // can interrupt a long poll.
  std::string raw;
  auto deadline = std::chrono::steady_clock::now() + kExchangeLimit;
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      // Only the long poll is cut short on stop; hello, result and bye wait for the server until
      // it closes or the deadline passes.
      if (stopping_ && path.starts_with("/api/ext/next")) break;
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 20);
    if (r < 0 && errno == EINTR) continue;
    // A poll timeout or a failed poll other than EINTR just loops, so the deadline and the stop
    // check are what end a silent connection.
    if (r <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The status is the three characters after "HTTP/1.1 ": "HTTP/1.1 200 OK" gives 200.
  if (raw.starts_with("HTTP/1.1 ") && raw.size() >= 12) answer.status = std::stoi(raw.substr(9, 3));
  if (auto head_end = raw.find("\r\n\r\n"); head_end != std::string::npos)
    answer.body = json::parse(raw.substr(head_end + 4), nullptr, false);
  return answer;
}

bool FakeExtension::start() {
  // Ends any earlier polling thread first, which leaves stopping_ set; if hello then fails, the
  // flags stay as stop() left them and no thread starts.
  stop(false);
  auto hello = send("POST", "/api/ext/hello", json{{"version", version_}}.dump());
  if (hello.status != 200) return false;
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
    stopped_ = false;
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

void FakeExtension::run() {
  for (int round = 0; round < 10'000; ++round) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    auto next = send("GET", "/api/ext/next");
    {
      std::lock_guard lock(mutex_);
      // A poll that returns after stop() is dropped here, so its command is neither recorded nor
      // answered.
      if (stopping_) break;
    }
    if (next.status != 200 || !next.body.is_object() || next.body.value("ok", false) != true) {
      fault("next answered " + std::to_string(next.status) + " " + next.body.dump());
      break;
    }
    // A null id means the poll ended without a command, so poll again.
    if (next.body["id"].is_null()) continue;
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(next.body);
      handler = handler_;
    }
    changed_.notify_all();
    Reply reply = handler(next.body);
    // With leave, bye goes out before the result is posted.
    if (reply.leave) {
      send("POST", "/api/ext/bye", "");
    }
    if (reply.result) {
      auto posted = send("POST", "/api/ext/result", json{{"id", next.body["id"]}, {"result", *reply.result}}.dump());
      if (posted.status != 200) fault("result answered " + std::to_string(posted.status));
    }
    if (reply.leave) break;
  }
  std::lock_guard lock(mutex_);
  stopped_ = true;
  // stopped_ is set on every exit from the loop: stop, leave, a fault or the round limit.
  changed_.notify_all();
}

void FakeExtension::stop(bool bye) {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (thread_.joinable()) thread_.join();
  // bye is sent only after the thread has been joined, so it never overlaps a poll in flight.
  if (bye) send("POST", "/api/ext/bye", "");
}

std::vector<json> FakeExtension::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

bool FakeExtension::wait_for_commands(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return commands_.size() >= count; });
}

bool FakeExtension::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

std::vector<std::string> FakeExtension::faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

void FakeExtension::fault(std::string what) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(what));
}

}  // namespace velmor::testing
