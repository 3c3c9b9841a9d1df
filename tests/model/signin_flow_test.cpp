#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "core/files.h"
#include "model_fixture.h"

namespace velmor::model {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr const char* kRedirect = "http://127.0.0.1:8787/auth/callback";

// The query of an address as (name, raw value) pairs in order.
std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string query = url.substr(url.find('?') + 1);
  std::size_t at = 0;
  while (at <= query.size()) {
    std::size_t amp = query.find('&', at);
    std::string pair = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    std::size_t eq = pair.find('=');
    pairs.emplace_back(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return pairs;
}

std::vector<std::string> names(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> out;
  for (const auto& p : pairs) out.push_back(p.first);
  return out;
}

std::string value(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& name) {
  for (const auto& p : pairs)
    if (p.first == name) return p.second;
  return "<absent>";
}

std::string jwt_with(const json& payload) {
  auto part = [](const std::string& s) { return oauth::b64url(s); };
  return part(R"({"alg":"none"})") + "." + part(payload.dump()) + ".sig";
}

class SignInFlow : public ModelTest {
 protected:
  SignInFlow() {
    env_.set("VELMOR_OAUTH_TOKEN_URL", fake_.root_url() + "/oauth/token");
    (void)oauth::take_pending();
  }
  ~SignInFlow() override { (void)oauth::take_pending(); }

  static oauth::Pending pending(std::string client, system_clock::time_point started = system_clock::now()) {
    return {"the-state", "the-verifier", kRedirect, std::move(client), started};
  }
};

TEST_F(SignInFlow, EncodingHelpers) {
  EXPECT_EQ(oauth::enc("aZ09-._~ /:?&=+é"), "aZ09-._~%20%2F%3A%3F%26%3D%2B%C3%A9");
  EXPECT_EQ(oauth::b64url(std::string("\xfb\xff\xfe", 3)), "-__-");
  EXPECT_EQ(oauth::b64url("ab"), "YWI");

  std::string a = oauth::random_token();
  std::string b = oauth::random_token();
  EXPECT_TRUE(std::regex_match(a, std::regex("[A-Za-z0-9_-]{43}"))) << a;
  EXPECT_NE(a, b);
  // Two version-4 UUIDs: version nibble 4 and variant bits 10 in each half.
  auto bytes = core::base64_decode(a).value();
  ASSERT_EQ(bytes.size(), 32u);
  for (std::size_t half : {0u, 16u}) {
    EXPECT_EQ(static_cast<unsigned char>(bytes[half + 6]) >> 4, 4);
    EXPECT_EQ(static_cast<unsigned char>(bytes[half + 8]) >> 6, 2);
  }
}

TEST_F(SignInFlow, StartBuildsTheAuthorizationAddressInOrder) {
  std::string url = oauth::start("", kRedirect);
  ASSERT_TRUE(url.starts_with("https://auth.openai.com/oauth/authorize?client_id=")) << url;
  auto pairs = query_pairs(url);
  EXPECT_EQ(names(pairs), (std::vector<std::string>{"client_id", "response_type", "redirect_uri", "scope",
                                                     "resource", "state", "nonce", "code_challenge_method",
                                                     "code_challenge", "agent_name_hint"}));
  EXPECT_EQ(value(pairs, "client_id"), std::string(oauth::kDefaultClientId));
  EXPECT_EQ(value(pairs, "response_type"), "code");
  EXPECT_EQ(value(pairs, "redirect_uri"), "http%3A%2F%2F127.0.0.1%3A8787%2Fauth%2Fcallback");
  EXPECT_EQ(value(pairs, "scope"),
            "openid%20profile%20email%20offline_access%20resource.invoke%20chatgpt.tokens.use.direct");
  EXPECT_EQ(value(pairs, "resource"), "https%3A%2F%2Fapi.openai.com%2Fv1");
  EXPECT_EQ(value(pairs, "code_challenge_method"), "S256");
  EXPECT_EQ(value(pairs, "agent_name_hint"), "velmor");

  auto started = oauth::take_pending();
  ASSERT_TRUE(started);
  EXPECT_EQ(value(pairs, "state"), started->state);
  EXPECT_EQ(value(pairs, "code_challenge"), oauth::b64url(core::sha256(started->verifier)));
  EXPECT_EQ(started->redirect_uri, kRedirect);
  EXPECT_EQ(started->client_id, oauth::kDefaultClientId);
  EXPECT_NE(value(pairs, "nonce"), started->state);
  EXPECT_NE(started->verifier, started->state);
  EXPECT_LT(system_clock::now() - started->started, seconds(5));
}

TEST_F(SignInFlow, StartUsesTheOverrideARegisteredClientAndTheStoredEmail) {
  env_.set("VELMOR_OAUTH_AUTHORIZE_URL", "http://127.0.0.1:9/authorize");
  ASSERT_TRUE((ChatGptAuth{"a", "r", 1, "app_9", std::string("me+x@example.com"), std::nullopt}.save()));
  std::string url = oauth::start("app_configured", kRedirect);
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:9/authorize?client_id=app_configured&")) << url;
  auto pairs = query_pairs(url);
  EXPECT_EQ(pairs.back().first, "login_hint");
  EXPECT_EQ(pairs.back().second, "me%2Bx%40example.com");
  EXPECT_EQ(value(pairs, "agent_name_hint"), "<absent>");
}

TEST_F(SignInFlow, ClientIdentifierChoice) {
  std::string long_id(201, 'a');
  struct Case {
    const char* name;
    std::string configured;
    std::optional<std::string> stored;
    std::string expected;
  } cases[] = {
      {"valid configured", "app-1_X", "app_stored", "app-1_X"},
      {"200 characters", std::string(200, 'b'), std::nullopt, std::string(200, 'b')},
      {"201 characters falls to the file", long_id, " app_stored\n", "app_stored"},
      {"a dot falls to the file", "app.1", "app_stored", "app_stored"},
      {"the default name is not a choice", std::string(oauth::kDefaultClientId), "app_stored", "app_stored"},
      {"invalid file gives the default", "", "app.stored", std::string(oauth::kDefaultClientId)},
      {"nothing gives the default", "", std::nullopt, std::string(oauth::kDefaultClientId)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(oauth::auth_dir() / "chatgpt_client_id");
    if (c.stored) {
      ASSERT_TRUE(core::write_file_atomic(oauth::auth_dir() / "chatgpt_client_id", *c.stored));
    }
    EXPECT_EQ(oauth::client_id(c.configured), c.expected);
    std::string url = oauth::start(c.configured, kRedirect);
    EXPECT_EQ(value(query_pairs(url), "client_id"), c.expected);
  }
}

TEST_F(SignInFlow, CallbackRefusalsLeaveNoSignInInProgress) {
  const std::string def(oauth::kDefaultClientId);
  struct Case {
    const char* name;
    std::optional<oauth::Pending> started;
    oauth::CallbackQuery query;
    std::string message;
  } cases[] = {
      {"nothing started", std::nullopt, {"c", "the-state", std::nullopt},
       "no sign-in in progress. Start again from Settings."},
      {"601 seconds old", pending("app_1", system_clock::now() - seconds(601)), {"c", "the-state", std::nullopt},
       "sign-in took too long. Start again from Settings."},
      {"no state", pending("app_1"), {"c", std::nullopt, std::nullopt},
       "sign-in state did not match. Start again from Settings."},
      {"wrong state", pending("app_1"), {"c", "other", std::nullopt},
       "sign-in state did not match. Start again from Settings."},
      {"another app's id", pending("app_1"), {"c", "the-state", "app_2"},
       "sign-in returned a different app id. Start again from Settings."},
      {"default client, no id returned", pending(def), {"c", "the-state", std::nullopt},
       "ChatGPT did not complete app registration. Try signing in again."},
      {"invalid id returned", pending("app_1"), {"c", "the-state", "app.1"},
       "ChatGPT did not complete app registration. Try signing in again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.started) oauth::put_pending(*c.started);
    auto done = oauth::finish_sign_in(c.query);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.message);
    EXPECT_FALSE(oauth::take_pending());
  }
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(oauth::auth_dir() / "chatgpt_client_id"));
}

TEST_F(SignInFlow, CodeIsExchangedInOrderAndTheSignInSaved) {
  const std::string def(oauth::kDefaultClientId);
  struct Case {
    const char* name;
    oauth::Pending started;
    std::optional<std::string> returned_client;
    std::string client;
  } cases[] = {
      {"registered by the provider", pending(def), "app_new", "app_new"},
      {"same id echoed", pending("app_1"), "app_1", "app_1"},
      {"no id echoed", pending("app_1"), std::nullopt, "app_1"},
      // A start whose clock lies ahead counts as no time passed.
      {"clock went backwards", pending("app_1", system_clock::now() + seconds(3600)), std::nullopt, "app_1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.push_status(200, json{{"access_token", "acc"},
                                {"refresh_token", "ref"},
                                {"expires_in", 100},
                                {"id_token", jwt_with({{"email", "me@example.com"}})}}
                               .dump());
    std::size_t before = fake_.request_count();
    oauth::put_pending(c.started);
    auto done = oauth::finish_sign_in({"the code/+", "the-state", c.returned_client});
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(done->client_id, c.client);
    EXPECT_EQ(done->email, "me@example.com");
    EXPECT_EQ(ChatGptAuth::load(), *done);
    EXPECT_EQ(core::read_file(oauth::auth_dir() / "chatgpt_client_id").value(), c.client);

    ASSERT_EQ(fake_.request_count(), before + 1);
    auto sent = fake_.requests().back();
    EXPECT_EQ(sent.path, "/oauth/token");
    EXPECT_EQ(sent.header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(sent.body, "grant_type=authorization_code&client_id=" + c.client +
                             "&code=the%20code%2F%2B&code_verifier=the-verifier"
                             "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8787%2Fauth%2Fcallback"
                             "&resource=https%3A%2F%2Fapi.openai.com%2Fv1");
    // Used once: the same callback again finds nothing in progress.
    auto again = oauth::finish_sign_in({"the code/+", "the-state", c.returned_client});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "no sign-in in progress. Start again from Settings.");
  }
}

TEST_F(SignInFlow, ClientIdFileThatCannotBeWrittenEndsTheSignIn) {
  ASSERT_TRUE(core::create_dirs(oauth::auth_dir() / "chatgpt_client_id"));  // a folder in its place
  oauth::put_pending(pending("app_1"));
  auto done = oauth::finish_sign_in({"c", "the-state", std::nullopt});
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message().starts_with(
      "write " + (oauth::auth_dir() / "chatgpt_client_id").string() + ": "))
      << done.error().message();
  EXPECT_EQ(fake_.request_count(), 0u);
}

}  // namespace
}  // namespace velmor::model
