// Reading a request within its limits and writing answers, over a socket
// pair: the exact bytes both ways.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "ui/http.h"

namespace velmor::ui {
namespace {

using ::testing::HasSubstr;

// A connected pair: the test writes on one end, the reader reads the other.
struct Pair {
  // A negative value marks an end that is closed or was never opened; the destructor and
  // close_client both rely on it.
  int client = -1;
  int server = -1;
  Pair() {
    int fds[2];
    // EXPECT rather than ASSERT here: the test is marked failed but the constructor runs on.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client = fds[0];
    server = fds[1];
  }
  // Closes only the ends still open, so an end already closed by close_client is not closed a
  // second time.
  ~Pair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
  // write may take fewer bytes than asked, so this loops until every byte is out; a failed or zero
  // write ends only this call through ASSERT_GT, not the whole test.
  void send(const std::string& bytes) const {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::write(client, bytes.data() + sent, bytes.size() - sent);
      ASSERT_GT(n, 0);
      sent += static_cast<std::size_t>(n);
    }
  }
  // Closing the writing end is what lets the reader see end of input; setting -1 keeps the
  // destructor from closing the number again.
  void close_client() {
    ::close(client);
    client = -1;
  }
  // Reads until read returns 0 or fails, so it returns only after the other end has been shut down
  // for writing or closed; otherwise it blocks.
  std::string received() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(client, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

// Every byte is written before reading starts on the same thread, so each input must fit in the
// pair's buffers; then_close gives the reader end of input, which the cut-short cases need to
// finish at all.
Result<Incoming> read_whole(const std::string& bytes, bool then_close = true) {
  Pair pair;
  pair.send(bytes);
  if (then_close) pair.close_client();
  return read_request(pair.server);
}

TEST(ReadRequest, HeadAndBody) {
  struct Case {
    std::string name;
    std::string bytes;
    // The braced lists below give, in order, method, path, body, host, origin, token and fetch
    // site, as the checks after the table read them.
    Incoming expected;
  };
  // Worked cases: Content-Length "+3" with six bytes sent keeps only "abc"; "3x" counts as no
  // length, so the body is empty; 10 announced with 3 sent and then a close keeps "abc"; each byte
  // that is not valid UTF-8 becomes the three bytes EF BF BD.
  const std::vector<Case> cases = {
      {"plain get", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n",
       {"GET", "/api/status", "", "127.0.0.1:8787", "", "", ""}},
      {"no path means /", "GET\r\n\r\n", {"GET", "/", "", "", "", "", ""}},
      {"names in any case, values trimmed, the last one wins",
       "POST /x?a=1 HTTP/1.1\r\nhOsT:  first \r\nHOST:localhost:1\r\nOrigin: null\r\n"
       "x-VELMOR-token:\tabc \r\nSec-Fetch-Site: same-origin\r\nContent-Length: 2\r\n\r\nhi",
       {"POST", "/x?a=1", "hi", "localhost:1", "null", "abc", "same-origin"}},
      {"content length with a plus", "POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\nabcdef",
       {"POST", "/", "abc", "", "", "", ""}},
      {"content length that is not a number counts as none",
       "POST / HTTP/1.1\r\nContent-Length: 3x\r\n\r\nabc", {"POST", "/", "", "", "", "", ""}},
      {"a body cut short by the peer", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
       {"POST", "/", "abc", "", "", "", ""}},
      {"lines without a colon are ignored", "GET / HTTP/1.1\r\nnonsense\r\nHost: a\r\n\r\n",
       {"GET", "/", "", "a", "", "", ""}},
      {"invalid UTF-8 is replaced", "POST /\xff HTTP/1.1\r\nContent-Length: 1\r\n\r\n\xfe",
       {"POST", "/\xEF\xBF\xBD", "\xEF\xBF\xBD", "", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_whole(c.bytes);
    // Stops at the first failed read, printing its error, so got-> is only used on a success.
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->method, c.expected.method);
    EXPECT_EQ(got->path, c.expected.path);
    EXPECT_EQ(got->body, c.expected.body);
    EXPECT_EQ(got->host, c.expected.host);
    EXPECT_EQ(got->origin, c.expected.origin);
    EXPECT_EQ(got->token, c.expected.token);
    EXPECT_EQ(got->fetch_site, c.expected.fetch_site);
  }
}

// The client is never closed here, so read_request must stop on its own once the 5 announced body
// bytes arrive, one byte every 200 microseconds.
TEST(ReadRequest, ArrivingInSmallPieces) {
  Pair pair;
  std::thread writer([&] {
    for (char c : std::string("POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello")) {
      pair.send(std::string(1, c));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto got = read_request(pair.server);
  // Joined before any ASSERT can return, since destroying a joinable std::thread ends the program.
  writer.join();
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->body, "hello");
}

TEST(ReadRequest, Failures) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // "head over the limit" sends 65,537 bytes with no line end at all; both body cases send no
  // body, so the refusal comes from the announced length alone.
  const std::vector<Case> cases = {
      {"peer closes first", "GET / HTTP/1.1\r\n", "computer: ui client closed before headers"},
      {"nothing at all", "", "computer: ui client closed before headers"},
      {"head over the limit", std::string(65'537, 'a'), "computer: ui headers too large"},
      {"empty request line", "\r\n\r\n", "computer: ui missing request line"},
      {"body over the limit", "POST /api/sessions HTTP/1.1\r\nContent-Length: 48001\r\n\r\n",
       "computer: ui body too large"},
      {"over the extension limit",
       "POST /api/ext/result HTTP/1.1\r\nContent-Length: 8000001\r\n\r\n",
       "computer: ui body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_whole(c.bytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), c.error);
  }
}

TEST(ReadRequest, LimitsAtTheirEdges) {
  // A head of exactly 65,536 bytes before its blank line is still read.
  std::string line = "GET / HTTP/1.1\r\nX: ";
  // "GET / HTTP/1.1\r\nX: " is 19 bytes, so 65,536 - 19 - 4 = 65,513 'a's; with the final four
  // bytes of line ends that makes 65,536 in all.
  std::string head = line + std::string(65'536 - line.size() - 4, 'a') + "\r\n\r\n";
  auto big = read_whole(head);
  ASSERT_TRUE(big) << big.error().to_string();

  // Exactly 48,000 announced and sent passes, while 48,001 on /api/sessions is refused in
  // Failures: the limit is inclusive.
  auto body = read_whole("POST / HTTP/1.1\r\nContent-Length: 48000\r\n\r\n" + std::string(48'000, 'b'));
  ASSERT_TRUE(body) << body.error().to_string();
  EXPECT_EQ(body->body.size(), 48'000u);

  // The extension's screenshots may be larger; only the announced length is
  // judged, so the body may be cut short here.
  auto ext = read_whole("POST /api/ext/result HTTP/1.1\r\nContent-Length: 48001\r\n\r\nxyz");
  ASSERT_TRUE(ext) << ext.error().to_string();
  // The body holds only the 3 bytes sent, because the client end was closed after them.
  EXPECT_EQ(ext->body, "xyz");
}

TEST(WriteResponse, ExactBytes) {
  struct Case {
    std::uint16_t status;
    std::string reason;
  };
  // 401 and 418 are expected with the reason "OK", as is every code missing from the first seven
  // entries of this table.
  for (const auto& c : std::vector<Case>{{200, "OK"},
                                         {400, "Bad Request"},
                                         {403, "Forbidden"},
                                         {404, "Not Found"},
                                         {405, "Method Not Allowed"},
                                         {500, "Internal Server Error"},
                                         {503, "Service Unavailable"},
                                         {401, "OK"},
                                         {418, "OK"}}) {
    Pair pair;
    ASSERT_TRUE(write_response(pair.server, c.status, "text/plain", "body!"));
    ::shutdown(pair.server, SHUT_WR);
    // The shutdown above gives received its end of input; header order, spacing and Content-Length
    // 5 for "body!" are all checked byte for byte.
    EXPECT_EQ(pair.received(), "HTTP/1.1 " + std::to_string(c.status) + " " + c.reason +
                                   "\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
                                   "Cache-Control: no-store\r\nConnection: close\r\n\r\nbody!");
  }
}

// The 100,000-byte font may not fit in the pair's buffers, so write_font runs on a second thread
// while this one reads.
TEST(WriteResponse, FontWithItsCacheHeader) {
  Pair pair;
  std::string font(100'000, '\x01');
  std::thread reader([&] {
    ASSERT_TRUE(write_font(pair.server, font));
    ::shutdown(pair.server, SHUT_WR);
  });
  std::string got = pair.received();
  reader.join();
  // max-age=31536000 is 365 days of 86,400 seconds.
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Type: font/woff2\r\nContent-Length: 100000\r\n"
                 "Cache-Control: public, max-age=31536000, immutable\r\nConnection: close\r\n\r\n" +
                     font);
}

TEST(WriteResponse, PeerGoneIsAWriteError) {
  ::signal(SIGPIPE, SIG_IGN);  // as the program does
  Pair pair;
  pair.close_client();
  // 1 << 20 is 1,048,576 bytes of body.
  auto written = write_response(pair.server, 200, "text/plain", std::string(1 << 20, 'x'));
  ASSERT_FALSE(written);
  // Only the prefix is matched; the text after it is left unchecked.
  EXPECT_THAT(written.error().to_string(), HasSubstr("computer: ui write: "));
}

TEST(Answers, JsonShapes) {
  // The keys come back in sorted order: "b" is given first but "a" is written first.
  auto r = reply(200, {{"b", 1}, {"a", "x"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(r.body, R"({"a":"x","b":1})");
  // fail adds "ok":false next to "error", and ok adds "ok":true next to the given fields, again in
  // sorted key order.
  EXPECT_EQ(fail(404, "no such session").body, R"({"error":"no such session","ok":false})");
  EXPECT_EQ(ok({{"id", "s_1"}}).body, R"({"id":"s_1","ok":true})");

  struct KindCase {
    Error error;
    std::uint16_t status;
    std::string body;
  };
  // Each kind picks the status and a message prefix: config gives 400 with "config: ", not_found
  // gives 404 with "not found: ", computer gives 500 with "computer: ".
  for (const auto& c : std::vector<KindCase>{
           {Error::config("message must be 1 to 4000 characters"), 400,
            R"({"error":"config: message must be 1 to 4000 characters","ok":false})"},
           {Error::not_found("session s_12345678"), 404,
            R"({"error":"not found: session s_12345678","ok":false})"},
           {Error::computer("disk full"), 500, R"({"error":"computer: disk full","ok":false})"},
           {Error::not_found("x").context("saving"), 404, R"({"error":"saving","ok":false})"},
       }) {
    auto answer = fail_by_kind(c.error);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
  // Invalid UTF-8 from a file name or a page never breaks an answer.
  EXPECT_EQ(reply(200, {{"t", "a\xff"}}).body, "{\"t\":\"a\xEF\xBF\xBD\"}");
}

TEST(Answers, HtmlEscape) {
  // Ampersands are escaped again even inside an existing entity, so "&amp;" becomes "&amp;amp;".
  EXPECT_EQ(html_escape(R"(<a href="x">&amp;</a>)"),
            "&lt;a href=&quot;x&quot;&gt;&amp;amp;&lt;/a&gt;");
  // Single quotes are left as they are; only <, >, " and & are replaced in these cases.
  EXPECT_EQ(html_escape("plain 'quotes' stay"), "plain 'quotes' stay");
}

}  // namespace
}  // namespace velmor::ui
