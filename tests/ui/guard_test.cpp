// The guard's decisions, in its order, with its exact refusals.
#include <gtest/gtest.h>

#include "ui/guard.h"
#include "ui/query.h"

namespace velmor::ui {
namespace {

// The 32-character UI token the guard compares against.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
// The single refusal text for a missing, wrong or partial token.
const std::string kWrongToken = "refused: missing or wrong X-Velmor-Token (see <home>/ui.token)";

// Each case gives a request and its expected refusal; an empty optional means the request is
// allowed.
TEST(Guard, Decisions) {
  struct Case {
    std::string name;
    Incoming request;
    std::optional<std::string> refusal;
  };
  // Fills Incoming in field order: method, path, an empty body, host, origin, token and site.
  auto req = [](std::string method, std::string path, std::string host, std::string origin = "",
                std::string token = "", std::string site = "") {
    return Incoming{std::move(method), std::move(path), "", std::move(host), std::move(origin),
                    std::move(token), std::move(site)};
  };
  // The cases show the guard's order and rules. Host is checked first; an empty Host or a loopback
  // name, with or without a port, is allowed. Origin "null", a loopback origin of any scheme, or
  // one without a scheme passes. A site of "cross-site" is refused even on GET. Any method other
  // than exact "GET" needs the whole token. Sign-in start skips the token but not the Origin
  // check.
  const std::vector<Case> cases = {
      {"GET from the page", req("GET", "/api/status", "127.0.0.1:8787", "http://127.0.0.1:8787"), {}},
      {"no Host at all", req("GET", "/api/status", ""), {}},
      {"localhost with port", req("GET", "/api/status", "localhost:8787"), {}},
      {"IPv6 loopback with port", req("GET", "/api/status", "[::1]:8787"), {}},
      {"another machine", req("GET", "/api/status", "example.com"),
       "refused: unexpected Host example.com"},
      {"another machine even with the token",
       req("POST", "/api/sessions", "evil.test:8787", "", kToken),
       "refused: unexpected Host evil.test:8787"},
      {"a name that starts like localhost", req("GET", "/api/status", "localhost.evil.test"),
       "refused: unexpected Host localhost.evil.test"},
      {"IPv6 that is not loopback", req("GET", "/api/status", "[::2]:80"),
       "refused: unexpected Host [::2]:80"},
      {"cross-site origin", req("GET", "/api/status", "127.0.0.1", "https://evil.example"),
       "refused: cross-site request from https://evil.example"},
      {"origin null passes", req("GET", "/api/status", "127.0.0.1", "null"), {}},
      {"origin localhost over https", req("GET", "/api/status", "127.0.0.1", "https://localhost:1"), {}},
      {"origin without scheme", req("GET", "/api/status", "127.0.0.1", "[::1]:9"), {}},
      {"origin with an empty host", req("GET", "/api/status", "127.0.0.1", "http://:80"),
       "refused: cross-site request from http://:80"},
      {"Host is checked before Origin", req("GET", "/api/status", "a.test", "https://b.test"),
       "refused: unexpected Host a.test"},
      {"cross-site fetch even as GET", req("GET", "/api/status", "127.0.0.1", "", "", "cross-site"),
       "refused: cross-site request"},
      {"same-site fetch passes", req("GET", "/api/status", "127.0.0.1", "", "", "same-site"), {}},
      {"POST without token", req("POST", "/api/sessions", "127.0.0.1"), kWrongToken},
      {"POST with a wrong token", req("POST", "/api/sessions", "127.0.0.1", "", "abc"), kWrongToken},
      {"POST with the token's prefix", req("POST", "/api/sessions", "127.0.0.1", "", "0123456789abcdef"),
       kWrongToken},
      {"POST with the token", req("POST", "/api/sessions", "127.0.0.1", "", kToken), {}},
      {"DELETE without token", req("DELETE", "/api/memory", "127.0.0.1"), kWrongToken},
      {"lower-case get is not GET", req("get", "/api/status", "127.0.0.1"), kWrongToken},
      {"sign-in start needs no token", req("POST", "/api/auth/chatgpt/start", "127.0.0.1"), {}},
      {"sign-in start still checks Origin",
       req("POST", "/api/auth/chatgpt/start", "127.0.0.1", "http://evil.test"),
       "refused: cross-site request from http://evil.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The exact text of each refusal is compared, not just whether one was given.
    EXPECT_EQ(guard_refusal(c.request, kToken), c.refusal);
  }
}

// The port is dropped but IPv6 brackets stay. An unclosed bracket is returned unchanged, and empty
// stays empty.
TEST(Guard, HostPart) {
  EXPECT_EQ(host_part("[::1]:8787"), "[::1]");
  EXPECT_EQ(host_part("[::1"), "[::1");
  EXPECT_EQ(host_part("localhost:1"), "localhost");
  EXPECT_EQ(host_part(""), "");
}

// The first occurrence of a key wins. "+" becomes a space and percent escapes are decoded.
// Malformed escapes stay literal, and an invalid byte becomes the UTF-8 replacement character. A
// bare key yields an empty value, and only the first "=" splits.
TEST(QueryParam, Decoding) {
  struct Case {
    std::string path;
    std::string key;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"/api/sessions/s_1?after=12", "after", "12"},
      {"/x?a=1&after=2&after=3", "after", "2"},
      {"/x?name=report-3.md", "name", "report-3.md"},
      {"/x?q=a+b%20c%2Fd", "q", "a b c/d"},
      {"/x?q=100%", "q", "100%"},
      {"/x?q=%zz%4", "q", "%zz%4"},
      {"/x?q=%ff", "q", "\xEF\xBF\xBD"},
      {"/x?flag", "flag", ""},
      {"/x?q=a=b", "q", "a=b"},
      {"/x", "after", std::nullopt},
      {"/x?other=1", "after", std::nullopt},
      {"/x?", "after", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(query_param(c.path, c.key), c.value);
  }
  // path_only drops everything from the "?" onward.
  EXPECT_EQ(path_only("/api/sessions?x=1"), "/api/sessions");
}

}  // namespace
}  // namespace velmor::ui
