// The ChatGPT sign-in through the real app server: the start route, the
// provider's redirect to the callback, the token exchange, the stored
// sign-in and the next model call with its token, and every page a failed
// or cancelled sign-in ends on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/encoding.h"
#include "core/files.h"
#include "support/fake_provider.h"
#include "support/fake_signin.h"
#include "support/ui_server.h"

namespace velmor::ui {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using velmor::testing::FakeProvider;
using velmor::testing::FakeSignIn;
using velmor::testing::HttpAnswer;
using velmor::testing::QueryPairs;
using velmor::testing::UiServer;

// Builds a three-part dot-joined token: base64url without padding of a fixed header, then of the
// payload, then the literal "sig". Only the payload's email claim matters to these tests.
std::string jwt_with(const json& payload) {
  auto part = [](const std::string& s) {
    return core::base64_encode(s, core::Base64Alphabet::UrlSafe, core::Base64Padding::Without);
  };
  return part(R"({"alg":"none"})") + "." + part(payload.dump()) + ".sig";
}

// The token endpoint's JSON answer. The refresh token is derived from the access token, so
// "access-new" gives "refresh-access-new". The id_token payload is empty when there is no email.
std::string tokens(const std::string& access, std::optional<std::string> email) {
  json answer = {{"access_token", access}, {"refresh_token", "refresh-" + access}, {"expires_in", 3600}};
  answer["id_token"] = jwt_with(email ? json{{"email", *email}} : json::object());
  return answer.dump();
}

// The exact HTML of every sign-in result page. The title appears twice, the second time with a
// period added, and the page closes itself after 2500 ms. Whole-body comparisons mean any markup
// change on the server must be mirrored here.
std::string page(const std::string& title, const std::string& text) {
  return "<!doctype html><meta charset=utf-8><title>" + title +
         "</title><body style=\"font-family:-apple-system,sans-serif;background:#f4f4f1;color:#111110;"
         "display:grid;place-items:center;height:100vh;margin:0\"><div style=\"max-width:420px;text-align:"
         "center\"><h1 style=\"font-weight:500;letter-spacing:-.03em\">" +
         title + ".</h1><p style=\"color:#66665f;line-height:1.5\">" + text +
         "</p></div><script>setTimeout(function(){window.close()},2500)</script></body>";
}

// The text of a sign-in page, between its paragraph tags.
std::string page_text(const HttpAnswer& answer) {
  // Relies on the paragraph's style string from page(); the text runs from just after that marker
  // to the first </p>.
  auto from = answer.body.find("line-height:1.5\">");
  auto to = answer.body.find("</p>");
  // On a missing page, the returned text includes the raw answer, so the failed expectation shows
  // what actually came back.
  if (from == std::string::npos || to == std::string::npos) return "<no page: " + answer.raw + ">";
  from += std::string("line-height:1.5\">").size();
  return answer.body.substr(from, to - from);
}

std::string page_title(const HttpAnswer& answer) {
  auto from = answer.body.find("<title>");
  auto to = answer.body.find("</title>");
  if (from == std::string::npos || to == std::string::npos) return "<no page>";
  // 7 is the length of "<title>".
  return answer.body.substr(from + 7, to - from - 7);
}

class SignIn : public ::testing::Test {
 protected:
  // Environment layers are applied in order: the model's chatgpt settings, then the sign-in
  // fake's, then extra. Later values win, which lets a test override VELMOR_OAUTH_TOKEN_URL.
  UiServer& serve(std::map<std::string, std::string> extra = {}) {
    auto env = model_.env("chatgpt");
    for (const auto& [k, v] : signin_.env()) env[k] = v;
    for (const auto& [k, v] : extra) env[k] = v;
    // Replaces any earlier server, so a test calls serve once before using the helpers.
    server_ = std::make_unique<UiServer>(velmor::testing::UiServerOptions{.env = env});
    EXPECT_TRUE(server_->started()) << server_->err();
    return *server_;
  }

  // The start route as the page calls it, without the app's token.
  std::string start() {
    // No headers at all, not even the app token, since the start route is open to the page.
    auto started = server_->request("POST", "/api/auth/chatgpt/start", "", {});
    EXPECT_EQ(started.status, 200) << started.raw;
    // Returns an empty string when the answer has no url, which the later visit then fails on.
    return started.json().value("url", "");
  }

  // Start, the provider's redirect, and the callback page it lands on.
  HttpAnswer sign_in() {
    // The fake follows the authorization address and returns the path it redirected back to, which
    // must be the app's callback.
    std::string back = signin_.visit(start());
    EXPECT_TRUE(back.starts_with("/auth/callback?")) << back;
    return server_->get(back);
  }

  FakeSignIn signin_;
  FakeProvider model_;
  std::unique_ptr<UiServer> server_;
};

TEST_F(SignIn, WholeFlowStoresTheSignInAndTheNextModelCallUsesIt) {
  UiServer& server = serve();
  // The token answer must be queued before the flow, because the callback triggers the exchange.
  signin_.push_token(200, tokens("access-new", "me@example.com"));

  HttpAnswer done = sign_in();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(done.body, page("Signed in with ChatGPT",
                            "velmor will use your ChatGPT plan (me@example.com). You can close this tab."));

  // The address the browser was sent to, as the provider saw it.
  ASSERT_EQ(signin_.authorizations().size(), 1u);
  // First sign-in: the default client_id, a redirect to the server's own port, S256, and
  // agent_name_hint. There is no login_hint yet because no email is stored.
  auto asked = signin_.authorizations()[0];
  EXPECT_EQ(asked["client_id"], "velmor_signin_client");
  EXPECT_EQ(asked["redirect_uri"], "http://127.0.0.1:" + std::to_string(server.port()) + "/auth/callback");
  EXPECT_EQ(asked["code_challenge_method"], "S256");
  EXPECT_EQ(asked["agent_name_hint"], "velmor");
  EXPECT_EQ(asked.count("login_hint"), 0u);

  // The exchange: the code, the verifier whose digest was the challenge, and
  // the identifier the provider registered.
  ASSERT_EQ(signin_.token_requests().size(), 1u);
  QueryPairs form = signin_.token_requests()[0];
  // Exactly six form fields, checked in this order.
  ASSERT_EQ(form.size(), 6u);
  EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
  EXPECT_EQ(form[1], (std::pair<std::string, std::string>{"client_id", "app_registered"}));
  EXPECT_EQ(form[2], (std::pair<std::string, std::string>{"code", "code-1"}));
  EXPECT_EQ(form[3].first, "code_verifier");
  // S256 means the challenge equals base64url without padding of SHA-256 of the verifier sent in
  // the exchange.
  EXPECT_EQ(core::base64_encode(core::sha256(form[3].second), core::Base64Alphabet::UrlSafe,
                                core::Base64Padding::Without),
            asked["code_challenge"]);
  EXPECT_EQ(form[4], (std::pair<std::string, std::string>{"redirect_uri", asked["redirect_uri"]}));
  EXPECT_EQ(form[5], (std::pair<std::string, std::string>{"resource", "https://api.openai.com/v1"}));

  // The stored sign-in holds the tokens, the client identifier and the email, and only its owner
  // can read or write it.
  auto file = server.home() / "auth" / "chatgpt.json";
  auto stored = json::parse(core::read_file(file).value());
  EXPECT_EQ(stored["access_token"], "access-new");
  EXPECT_EQ(stored["refresh_token"], "refresh-access-new");
  EXPECT_EQ(stored["client_id"], "app_registered");
  EXPECT_EQ(stored["email"], "me@example.com");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(core::read_file(server.home() / "auth" / "chatgpt_client_id").value(), "app_registered");

  // Status reports the sign-in, its email, and chatgpt as the active model.
  auto status = server.get("/api/status").json();
  EXPECT_EQ(status["keys"]["chatgpt"], true);
  EXPECT_EQ(status["keys"]["chatgpt_email"], "me@example.com");
  EXPECT_EQ(status["model"], "chatgpt");

  // The next model call carries the new token.
  model_.push_texts({R"({"kind":"chat"})", "hello"});
  // The model is scripted with two answers; the first call it receives must carry the stored
  // access token as a bearer token.
  ASSERT_EQ(server.post("/api/sessions", R"({"message":"hi there"})").status, 200);
  ASSERT_TRUE(model_.wait_for_requests(1));
  EXPECT_EQ(model_.requests()[0].header("authorization"), "Bearer access-new");

  // A second sign-in offers the stored address and reuses the identifier.
  signin_.push_token(200, tokens("access-2", "a&b<c>@example.com"));
  HttpAnswer again = sign_in();
  // The email is HTML-escaped in the page: &, < and > become entities.
  EXPECT_EQ(page_text(again),
            "velmor will use your ChatGPT plan (a&amp;b&lt;c&gt;@example.com). You can close this tab.");
  // The second authorization uses the stored client identifier and the stored email as login_hint,
  // and drops agent_name_hint.
  asked = signin_.authorizations()[1];
  EXPECT_EQ(asked["client_id"], "app_registered");
  EXPECT_EQ(asked["login_hint"], "me@example.com");
  EXPECT_EQ(asked.count("agent_name_hint"), 0u);

  // Signing out forgets the sign-in and keeps the identifier.
  ASSERT_EQ(server.post("/api/auth/chatgpt/logout").status, 200);
  // Signing out deletes the stored sign-in but keeps the client identifier file.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::exists(server.home() / "auth" / "chatgpt_client_id"));
  EXPECT_EQ(server.get("/api/status").json()["keys"]["chatgpt"], false);
}

TEST_F(SignIn, EveryFailurePage) {
  UiServer& server = serve();
  const std::string expired =
      "your ChatGPT sign-in has expired or was used from another copy of velmor. Open Settings and choose "
      "Continue with ChatGPT again.";
  struct Case {
    const char* name;
    // Builds the callback query from the parameters the fake was sent; an empty function means the
    // default redirect below.
    std::function<QueryPairs(const std::map<std::string, std::string>&)> redirect;  // none: the default
    std::optional<std::pair<int, std::string>> token;
    std::string title;
    std::string text;
  } cases[] = {
      // Until a callback gets as far as the exchange, no identifier is kept
      // and every start asks with the default one.
      {"wrong state", [](auto&) { return QueryPairs{{"code", "c"}, {"state", "forged"}, {"client_id", "app_x"}}; },
       std::nullopt, "Sign-in failed", "sign-in state did not match. Start again from Settings."},
      {"missing state", [](auto&) { return QueryPairs{{"code", "c"}, {"client_id", "app_x"}}; }, std::nullopt,
       "Sign-in failed", "sign-in state did not match. Start again from Settings."},
      {"no registration",
       [](auto& asked) { return QueryPairs{{"code", "c"}, {"state", asked.at("state")}}; }, std::nullopt,
       "Sign-in failed", "ChatGPT did not complete app registration. Try signing in again."},
      {"expired grant", {}, std::pair{400, R"({"error":"invalid_grant"})"}, "Sign-in failed", expired},
      {"endpoint error",
       {}, std::pair{500, R"({"error":"server_error","error_description":"try <later> & again"})"},
       "Sign-in failed", "chatgpt sign-in: &quot;server_error&quot; try &lt;later&gt; &amp; again"},
      {"no access token", {}, std::pair{200, R"({"refresh_token":"r"})"}, "Sign-in failed",
       "chatgpt sign-in: no access_token"},
      {"not JSON", {}, std::pair{502, "<html>Bad \"gateway\"</html>"}, "Sign-in failed",
       "chatgpt token endpoint returned something that is not JSON: &lt;html&gt;Bad &quot;gateway&quot;&lt;/html&gt;"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The default redirect echoes the real state and reports app_x as the registered client.
    signin_.set_redirect(c.redirect ? c.redirect : [](auto& asked) {
      return QueryPairs{{"code", "c"}, {"state", asked.at("state")}, {"client_id", "app_x"}};
    });
    // A token answer is queued only for cases that reach the exchange, so the fake's queue stays
    // empty otherwise.
    if (c.token) signin_.push_token(c.token->first, c.token->second);
    std::string back = signin_.visit(start());
    HttpAnswer answer = server.get(back);
    // Failures still answer 200 with an HTML page; provider text inside it is escaped.
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page_title(answer), c.title);
    EXPECT_EQ(page_text(answer), c.text);
    // Nothing is left in progress after a failure.
    EXPECT_EQ(page_text(server.get(back)), "no sign-in in progress. Start again from Settings.");
  }
  EXPECT_FALSE(std::filesystem::exists(server.home() / "auth" / "chatgpt.json"));
  EXPECT_EQ(server.get("/api/status").json()["keys"]["chatgpt"], false);
}

// A cancel or a code-less callback shows its page but never reaches the exchange. The pending
// sign-in survives, so the earlier callback address still completes.
TEST_F(SignIn, CancelAndMissingCodeKeepTheSignInInProgress) {
  UiServer& server = serve();
  std::string back = signin_.visit(start());

  HttpAnswer cancelled = server.get("/auth/callback?error=access_denied&error_description=%3Cb%3Enope%3C%2Fb%3E");
  EXPECT_EQ(cancelled.body, page("Sign-in cancelled",
                                 "access_denied &lt;b&gt;nope&lt;/b&gt;. You can close this tab and try again "
                                 "from velmor."));
  // With no description, the page keeps the space before the period.
  EXPECT_EQ(page_text(server.get("/auth/callback?error=%22x%22")),
            "&quot;x&quot; . You can close this tab and try again from velmor.");
  HttpAnswer missing = server.get("/auth/callback?state=whatever");
  EXPECT_EQ(missing.body,
            page("Missing code", "The sign-in did not return a code. Close this tab and try again from velmor."));
  EXPECT_EQ(signin_.token_requests().size(), 0u);

  // The sign-in started before them still finishes, without an e-mail.
  signin_.push_token(200, tokens("access-1", std::nullopt));
  HttpAnswer done = server.get(back);
  // Without an email in the id_token, the parenthesised address is left out.
  EXPECT_EQ(page_text(done), "velmor will use your ChatGPT plan. You can close this tab.");
  EXPECT_EQ(server.get("/api/status").json()["keys"]["chatgpt"], true);
}

TEST_F(SignIn, ASecondStartReplacesTheFirst) {
  UiServer& server = serve();
  // Each start makes a new state. The first callback no longer matches, and that failure clears
  // the pending sign-in, so the second one then finds nothing in progress.
  std::string first = signin_.visit(start());
  std::string second = signin_.visit(start());
  ASSERT_NE(first, second);
  EXPECT_EQ(page_text(server.get(first)), "sign-in state did not match. Start again from Settings.");
  // The failed callback took the second sign-in out with it.
  EXPECT_EQ(page_text(server.get(second)), "no sign-in in progress. Start again from Settings.");
  EXPECT_EQ(signin_.token_requests().size(), 0u);
}

TEST_F(SignIn, UnreachableTokenEndpoint) {
  std::string closed;
  {
    // The fake lives only inside this block, so its token URL refers to a port no longer served.
    FakeSignIn gone;  // a port that nothing listens on once it is gone
    closed = gone.token_url();
  }
  UiServer& server = serve({{"VELMOR_OAUTH_TOKEN_URL", closed}});
  HttpAnswer answer = sign_in();
  EXPECT_EQ(page_title(answer), "Sign-in failed");
  // The text after "chatgpt token: " comes from the connection failure and is not fixed.
  EXPECT_THAT(page_text(answer), ::testing::StartsWith("chatgpt token: "));
  EXPECT_FALSE(std::filesystem::exists(server.home() / "auth" / "chatgpt.json"));
  // The identifier the provider registered is kept for the next attempt.
  EXPECT_EQ(core::read_file(server.home() / "auth" / "chatgpt_client_id").value(), "app_registered");
}

}  // namespace
}  // namespace velmor::ui
