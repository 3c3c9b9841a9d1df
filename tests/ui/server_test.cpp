// `velmor ui` as a process: start-up, the guard, request limits, the
// connection cap, and the ways it ends. Raw sockets wherever the exact
// bytes matter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "core/files.h"
#include "support/run_velmor.h"
#include "support/temp_dir.h"
#include "support/ui_server.h"

namespace velmor::ui {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velmor::testing::http_exchange;
using velmor::testing::http_request;
using velmor::testing::HttpAnswer;
using velmor::testing::UiServer;
using velmor::testing::UiServerOptions;

using Headers = std::vector<std::pair<std::string, std::string>>;

// A connection that stays open until the test closes it.
class OpenConnection {
 public:
  explicit OpenConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Closing the descriptor is what ends the connection on the server side, so destroying these
  // objects (as held.clear() does) frees whatever the server held for them.
  ~OpenConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Everything until the server closes, waiting at most `limit`.
  std::string read_all(std::chrono::seconds limit) {
    // SO_RCVTIMEO bounds each recv separately, not the whole read: read_all(25s) waits up to 25 s
    // for every chunk. A timed-out recv returns -1 and ends the loop with what was gathered so
    // far.
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Checks the exact start-up lines on stderr, the token format and the token file's permissions,
// then that a restart on the same home gets a fresh token.
TEST(UiStart, LinesTokenAndSessionsDirectory) {
  UiServer server({.args = {"--demo"}});
  ASSERT_TRUE(server.started()) << server.err();
  std::string expected_dir = (server.home() / "sessions").string();
  std::string address = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  // "demo mode" is the last line printed in demo mode, so waiting for it means err() holds the
  // complete start-up text before the exact comparison.
  ASSERT_TRUE(server.wait_for_err("demo mode", std::chrono::seconds(5)));
  EXPECT_EQ(server.err(), "sessions " + expected_dir + "\nvelmor ui " + address + "\ndesktop chat " +
                              address + "desktop\ndemo mode: scripted steps, nothing is really clicked\n");
  EXPECT_TRUE(fs::is_directory(expected_dir));
  // Exactly 32 lowercase hex characters, nothing else.
  EXPECT_THAT(server.token(), ::testing::MatchesRegex("[0-9a-f]{32}"));
  struct stat st{};
  ASSERT_EQ(::stat((server.home() / "ui.token").c_str(), &st), 0);
  // Only the owner may read or write the token file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second start writes a new token.
  UiServer again({.home = server.home()});
  // The second server runs without --demo, so "desktop chat" is its last line, and the demo line
  // must be absent.
  ASSERT_TRUE(again.started()) << again.err();
  EXPECT_NE(again.token(), server.token());
  ASSERT_TRUE(again.wait_for_err("desktop chat", std::chrono::seconds(5)));
  EXPECT_EQ(again.err().find("demo mode"), std::string::npos);
}

TEST(UiStart, SessionsDirectoryChoices) {
  velmor::testing::TempDir data;
  // VELMOR_DATA_DIR puts sessions under it, and VELMOR_UI_TOKEN fixes the token after trimming
  // surrounding spaces: " fixed-token " becomes "fixed-token".
  UiServer fixed({.env = {{"VELMOR_DATA_DIR", data.path().string()}, {"VELMOR_UI_TOKEN", " fixed-token "}}});
  ASSERT_TRUE(fixed.started()) << fixed.err();
  EXPECT_THAT(fixed.err(), StartsWith("sessions " + (data.path() / "sessions").string() + "\n"));
  EXPECT_EQ(fixed.token(), "fixed-token");

  // A development checkout keeps its sessions beside the sources.
  velmor::testing::TempDir checkout;
  // A CMakeLists.txt naming the velmor project in the working directory makes the server print the
  // relative path .data/sessions and create it under that directory.
  std::ofstream(checkout.path() / "CMakeLists.txt") << "cmake_minimum_required(VERSION 3.25)\nproject(velmor VERSION 0.1.0)\n";
  UiServer dev({.cwd = checkout.path()});
  ASSERT_TRUE(dev.started()) << dev.err();
  EXPECT_THAT(dev.err(), StartsWith("sessions .data/sessions\n"));
  EXPECT_TRUE(fs::is_directory(checkout.path() / ".data" / "sessions"));

  // A sessions directory that cannot be made ends the start.
  velmor::testing::TempDir blocked;
  std::ofstream(blocked.path() / "file") << "x";
  // VELMOR_DATA_DIR points at a regular file, so creating file/sessions cannot succeed. started()
  // is expected to fail, so it waits out the full start_timeout.
  UiServer broken({.env = {{"VELMOR_DATA_DIR", (blocked.path() / "file").string()}}, .start_timeout = std::chrono::seconds(10)});
  EXPECT_FALSE(broken.started());
  // Exit code 1 is a failed start; the error chain names the config step and the path it tried.
  EXPECT_EQ(broken.wait_exit(std::chrono::seconds(10)), 1);
  EXPECT_THAT(broken.err(), HasSubstr("Error: velmor ui\n\nCaused by:\n    config: session dir " +
                                      (blocked.path() / "file" / "sessions").string() + ": "));
}

TEST(UiStart, PortInUseFails) {
  UiServer first;
  ASSERT_TRUE(first.started()) << first.err();
  // Runs the command line directly rather than a UiServer, asking for the port the first server
  // already holds.
  auto run = velmor::testing::run_velmor({"ui", "--port", std::to_string(first.port())}, {.timeout = std::chrono::seconds(20)});
  EXPECT_EQ(run.exit_code, 1);
  // The bind error text is the system's EADDRINUSE message, after the address and port.
  EXPECT_THAT(run.err, HasSubstr("Error: velmor ui\n\nCaused by:\n    computer: velmor ui could not bind 127.0.0.1:" +
                                 std::to_string(first.port()) + ": Address already in use\n"));
}

TEST(UiStart, PortOutOfRangeIsAUsageError) {
  // 70000 is above the 16-bit port maximum of 65535. Exit code 2 marks a usage error, distinct
  // from code 1 for a start that failed.
  auto run = velmor::testing::run_velmor({"ui", "--port", "70000"});
  EXPECT_EQ(run.exit_code, 2);
}

// Each test gets a fresh demo-mode server; SetUp stops the test if it did not start.
class Guard : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.started()) << server.err(); }
  HttpAnswer send(const std::string& method, const std::string& path, const std::string& body,
                  const Headers& headers, const std::string& host) {
    // The request is written by hand so the Host header can be left out entirely or set to any
    // value, which an ordinary HTTP client would not allow.
    std::string request = method + " " + path + " HTTP/1.1\r\n";
    if (!host.empty()) request += "Host: " + host + "\r\n";
    for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
    // Content-Length is always sent, as 0 for an empty body, so the server never waits for more
    // bytes.
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return http_exchange(server.port(), request);
  }
  UiServer server{{.args = {"--demo"}}};
};

// Each case pins both the status and the exact refusal. The "another Host with the token" case
// shows the Host check comes before the token check. The sign-in start route needs no token but
// still refuses a foreign Origin. The page at "/" passes even with a foreign Host.
TEST_F(Guard, Matrix) {
  const std::string port = std::to_string(server.port());
  const std::string token = server.token();
  const std::string wrong_token = "refused: missing or wrong X-Velmor-Token (see <home>/ui.token)";
  const std::string message = R"({"message":"hello there"})";
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string host;
    Headers headers;
    int status;
    std::string error;  // the refusal, or empty when it passes
  };
  const std::vector<Case> cases = {
      {"GET needs no token", "GET", "/api/health", "127.0.0.1:" + port, {}, 200, ""},
      {"localhost with port", "GET", "/api/health", "localhost:" + port, {}, 200, ""},
      {"IPv6 loopback", "GET", "/api/health", "[::1]:" + port, {}, 200, ""},
      {"no Host", "GET", "/api/health", "", {}, 200, ""},
      {"another Host", "GET", "/api/health", "evil.example:" + port, {}, 403,
       "refused: unexpected Host evil.example:" + port},
      {"another Host with the token", "POST", "/api/sessions", "evil.example", {{"X-Velmor-Token", token}}, 403,
       "refused: unexpected Host evil.example"},
      {"cross-site Origin", "GET", "/api/status", "127.0.0.1:" + port, {{"Origin", "https://evil.example"}}, 403,
       "refused: cross-site request from https://evil.example"},
      {"Origin null", "GET", "/api/health", "127.0.0.1:" + port, {{"Origin", "null"}}, 200, ""},
      {"Origin of the app", "GET", "/api/health", "127.0.0.1:" + port, {{"Origin", "http://127.0.0.1:" + port}}, 200, ""},
      {"Sec-Fetch-Site cross-site", "GET", "/api/health", "127.0.0.1:" + port, {{"Sec-Fetch-Site", "cross-site"}}, 403,
       "refused: cross-site request"},
      {"POST without token", "POST", "/api/sessions", "127.0.0.1:" + port, {}, 403, wrong_token},
      {"POST with a wrong token", "POST", "/api/sessions", "127.0.0.1:" + port, {{"X-Velmor-Token", token + "0"}}, 403, wrong_token},
      {"DELETE without token", "DELETE", "/api/memory", "127.0.0.1:" + port, {}, 403, wrong_token},
      {"settings without token", "POST", "/api/settings", "127.0.0.1:" + port, {}, 403, wrong_token},
      {"sign-in start without token", "POST", "/api/auth/chatgpt/start", "127.0.0.1:" + port, {}, 200, ""},
      {"sign-in start from another site", "POST", "/api/auth/chatgpt/start", "127.0.0.1:" + port,
       {{"Origin", "http://evil.example"}}, 403, "refused: cross-site request from http://evil.example"},
      {"the page is not behind the guard", "GET", "/", "evil.example", {}, 200, ""},
  };
  const std::string settings = R"({"XAI_MODEL":"changed"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Session and settings requests carry real bodies, so a request wrongly let through would
    // create a session or change settings; the checks after the loop would then catch it.
    std::string body = c.path == "/api/sessions" ? message : c.path == "/api/settings" ? settings : "";
    auto answer = send(c.method, c.path, body, c.headers, c.host);
    EXPECT_EQ(answer.status, c.status) << answer.raw;
    if (!c.error.empty()) {
      // A refusal body is exactly {"ok":false,"error":...} with no other keys.
      EXPECT_EQ(answer.json(), json({{"ok", false}, {"error", c.error}}));
      EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
    }
  }
  // Nothing a refusal touched changed.
  EXPECT_EQ(server.get("/api/sessions").json()["sessions"], json::array());
  EXPECT_FALSE(fs::exists(server.home() / ".env"));
  // The same request with the token from ui.token goes through.
  auto created = send("POST", "/api/sessions", message, {{"X-Velmor-Token", token}}, "127.0.0.1:" + port);
  EXPECT_EQ(created.status, 200) << created.raw;
  EXPECT_EQ(server.get("/api/sessions").json()["sessions"].size(), 1u);
}

TEST_F(Guard, ExtensionPathsAnswerForThemselves) {
  // The app's own token is not the pairing code, and the guard does not
  // apply there, even to another Host.
  for (const std::string path : {"/api/ext/hello", "/api/ext/next", "/api/ext/other"}) {
    // Even with the app's token and a foreign Host, the answer is 401 about the pairing code
    // rather than a Host refusal.
    auto answer = send("POST", path, "{}", {{"X-Velmor-Token", server.token()}}, "evil.example");
    EXPECT_EQ(answer.status, 401) << path;
    EXPECT_EQ(answer.json()["error"],
              "pairing code does not match. Open velmor Settings and enter the code shown there.");
  }
  // The pairing code is published in /api/status under chrome.pairing_code.
  std::string code = server.get("/api/status").json()["chrome"]["pairing_code"];
  auto hello = send("POST", "/api/ext/hello", "{}", {{"X-Velmor-Token", code}}, "evil.example");
  EXPECT_EQ(hello.status, 200) << hello.raw;
  auto other = send("POST", "/api/ext/other", "{}", {{"X-Velmor-Token", code}}, "evil.example");
  // An unknown extension path answers 404 with the right code but 401 without it, so the code is
  // checked before the path is matched.
  EXPECT_EQ(other.status, 404) << other.raw;
}

class Limits : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.started()) << server.err(); }
  UiServer server;
};

// Malformed or oversized requests each get a 500 JSON error naming the limit, and each is also
// logged to stderr.
TEST_F(Limits, HeadAndBody) {
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string error;
  };
  const std::string host = "Host: 127.0.0.1\r\n";
  // 48001 is one byte over the 48000 limit; the next test shows exactly 48000 is accepted. On a
  // session route the server refuses without reading the body. On the extension route the same
  // length is read, and the answer is the pairing-code 401. The 70000-byte header never ends with
  // a blank line.
  const std::vector<Case> cases = {
      {"a body over the limit is refused before it is read",
       "POST /api/sessions HTTP/1.1\r\n" + host + "Content-Length: 48001\r\n\r\n", 500,
       "computer: ui body too large"},
      {"the same length for the extension is read",
       "POST /api/ext/result HTTP/1.1\r\n" + host + "Content-Length: 48001\r\n\r\n" + std::string(48'001, 'x'),
       401, "pairing code does not match. Open velmor Settings and enter the code shown there."},
      {"a head without its end", "GET / HTTP/1.1\r\n" + host + "X: " + std::string(70'000, 'a'), 500,
       "computer: ui headers too large"},
      {"no request line", "\r\n\r\n", 500, "computer: ui missing request line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = http_exchange(server.port(), c.request);
    EXPECT_EQ(answer.status, c.status) << answer.raw << answer.error;
    EXPECT_EQ(answer.json(), json({{"ok", false}, {"error", c.error}}));
  }
  // Each refusal is also logged as "ui request: " plus the same error text.
  EXPECT_TRUE(server.wait_for_err("ui request: computer: ui body too large\n", std::chrono::seconds(5)));
  EXPECT_TRUE(server.wait_for_err("ui request: computer: ui headers too large\n", std::chrono::seconds(5)));
  // A peer that hangs up before its head ends is only noted.
  auto closed = http_exchange(server.port(), "GET / HTTP/1.1\r\n", std::chrono::seconds(10), true);
  // A client that hangs up early gets no answer; the only trace is this stderr line.
  EXPECT_TRUE(server.wait_for_err("ui request: computer: ui client closed before headers\n", std::chrono::seconds(5)));
  // The server goes on.
  EXPECT_EQ(server.get("/api/health").json(), json({{"ok", true}, {"service", "velmor"}}));
}

TEST_F(Limits, BodyOfExactlyTheLimitAndExactHeaders) {
  // The JSON wrapper adds 14 bytes: {"message":" is 12 and "} is 2. So 47986 'a's make the body
  // exactly 48000.
  std::string body = R"({"message":")" + std::string(48'000 - 14, 'a') + "\"}";
  ASSERT_EQ(body.size(), 48'000u);
  auto answer = http_exchange(server.port(), http_request(server.port(), "POST", "/api/sessions", body,
                                                          {{"X-Velmor-Token", server.token()}}));
  // Read whole; refused only by the hub's length rule.
  EXPECT_EQ(answer.status, 400) << answer.raw;
  EXPECT_EQ(answer.json()["error"], "config: message must be 1 to 4000 characters");
  auto health = http_exchange(server.port(), "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // Exact bytes of a response: header order, Connection: close, and a Content-Length of 30, which
  // is the length of {"ok":true,"service":"velmor"}.
  EXPECT_EQ(health.raw,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 30\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n{\"ok\":true,\"service\":\"velmor\"}");
  // No Host header, yet the request gets past the guard. An unknown method on a known path is a
  // 404 whose 32-byte body lists error before ok.
  auto missing = http_exchange(server.port(),
                               "PUT /api/health HTTP/1.1\r\nX-Velmor-Token: " + server.token() + "\r\n\r\n");
  EXPECT_EQ(missing.raw,
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 32\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n{\"error\":\"not found\",\"ok\":false}");
}

// The connection sends nothing, so the server's read times out after about 15 s. The 14–20 s
// window allows for scheduling. read_all's 25 s limit is longer than the server's, so the server's
// close is what ends the read.
TEST_F(Limits, SilentClientIsDroppedAfterFifteenSeconds) {
  OpenConnection silent(server.port());
  ASSERT_TRUE(silent.connected());
  auto start = std::chrono::steady_clock::now();
  std::string got = silent.read_all(std::chrono::seconds(25));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::seconds(14));
  EXPECT_LE(waited, std::chrono::seconds(20));
  EXPECT_THAT(got, StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_THAT(got, HasSubstr("\"error\":\"computer: ui read: "));
  // "Resource temporarily unavailable" is the C library's text for EAGAIN, which is what a
  // timed-out socket read reports.
  EXPECT_THAT(server.err(), HasSubstr("ui request: computer: ui read: Resource temporarily unavailable\n"));
}

TEST_F(Limits, ConnectionsPastTheCapAreTurnedAway) {
  // Each silent connection holds a thread until it sends or the 15 seconds
  // pass; the cap is 256.
  std::vector<std::unique_ptr<OpenConnection>> held;
  // 256 silent connections fill the cap exactly.
  for (int i = 0; i < 256; ++i) {
    held.push_back(std::make_unique<OpenConnection>(server.port()));
    ASSERT_TRUE(held.back()->connected());
  }
  // The server counts a connection once it accepted it: wait for the last.
  HttpAnswer busy;
  // The server counts a connection only after accepting it, so the 257th request is retried up to
  // 100 times, 20 ms apart, until it sees 503.
  for (int attempt = 0; attempt < 100; ++attempt) {
    busy = http_exchange(server.port(), "GET /api/health HTTP/1.1\r\n\r\n", std::chrono::seconds(5));
    if (busy.status == 503) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(busy.status, 503) << busy.raw;
  EXPECT_EQ(busy.reason, "Service Unavailable");
  EXPECT_EQ(busy.json(), json({{"ok", false}, {"error", "busy"}}));
  // Closing every held connection frees their slots; health is retried until the count has dropped
  // below the cap.
  held.clear();
  // Once they are gone the server answers again.
  HttpAnswer again;
  for (int attempt = 0; attempt < 100; ++attempt) {
    again = server.get("/api/health");
    if (again.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(again.status, 200);
}

TEST(UiEnd, InterruptEndsWithStatus130) {
  UiServer server;
  ASSERT_TRUE(server.started()) << server.err();
  // SIGINT gives exit status 130, the usual 128 plus signal number 2.
  ASSERT_EQ(::kill(server.process().pid(), SIGINT), 0);
  EXPECT_EQ(server.wait_exit(std::chrono::seconds(10)), 130);
}

TEST(UiEnd, ExitsWithTheParentApp) {
  // With VELMOR_EXIT_WITH_PARENT=1 and a stdin pipe, input is read and dropped while the server
  // keeps answering. End of input on stdin makes it exit with status 0 and a message.
  UiServer server({.env = {{"VELMOR_EXIT_WITH_PARENT", "1"}}, .stdin_pipe = true});
  ASSERT_TRUE(server.started()) << server.err();
  ASSERT_TRUE(server.process().write_stdin("anything the shell says is read and dropped\n"));
  EXPECT_EQ(server.get("/api/health").status, 200);
  server.close_stdin();
  EXPECT_EQ(server.wait_exit(std::chrono::seconds(10)), 0);
  EXPECT_THAT(server.err(), HasSubstr("parent app went away; exiting\n"));
}

TEST(UiEnd, WithoutTheWatcherStdinDoesNotMatter) {
  // A value of "yes" does not turn the watcher on, so closing stdin leaves the server running 300
  // ms later.
  UiServer server({.env = {{"VELMOR_EXIT_WITH_PARENT", "yes"}}, .stdin_pipe = true});
  ASSERT_TRUE(server.started()) << server.err();
  server.close_stdin();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server.get("/api/health").status, 200);
}

TEST(UiOpen, OpensTheAppAddress) {
  // A stand-in opener that records what it was given.
  velmor::testing::TempDir bin;
  fs::path record = bin.path() / "opened";
  // Both xdg-open and open are provided, so the test holds whichever opener the platform calls.
  // The script directory comes first on PATH.
  for (const char* name : {"xdg-open", "open"}) {
    // Each call appends its arguments as one line to the record file.
    std::ofstream(bin.path() / name) << "#!/bin/sh\necho \"$@\" >> " << record.string() << "\n";
    ::chmod((bin.path() / name).c_str(), 0755);
  }
  UiServer server({.args = {"--open"}, .env = {{"PATH", bin.path().string() + ":/usr/bin:/bin"}}});
  ASSERT_TRUE(server.started()) << server.err();
  std::string opened;
  // Opening happens after start-up, so the test polls up to 100 times, 50 ms apart (5 s in all),
  // until the record file has content.
  for (int i = 0; i < 100 && opened.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    opened = core::read_file(record).value_or("");
  }
  // Exactly one call, whose only argument is the app address with its trailing slash; echo adds
  // the newline.
  EXPECT_EQ(opened, "http://127.0.0.1:" + std::to_string(server.port()) + "/\n");
}

}  // namespace
}  // namespace velmor::ui
