// The ChatGPT sign-in service on loopback for tests: an authorization
// endpoint that answers the browser's visit with the redirect back to the
// app (as the provider does once the person has signed in), and a token
// endpoint that answers from a scripted queue. Both record what they get.
//
//   FakeSignIn signin;                  // env() points velmor at it
//   signin.push_token(200, R"({"access_token":"a","refresh_token":"r"})");
//   std::string back = signin.visit(url_from_start);  // "/auth/callback?code=…&state=…"
//   auto page = server.get(back);
//
// The redirect carries code "code-1", the state that was sent and, when the
// client was the default one, client_id "app_registered"; a test replaces
// those through set_redirect. All members are thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace velmor::testing {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

class FakeSignIn {
 public:
  FakeSignIn();
  ~FakeSignIn();
  FakeSignIn(const FakeSignIn&) = delete;
  FakeSignIn& operator=(const FakeSignIn&) = delete;

  std::string authorize_url() const;  // http://127.0.0.1:{port}/oauth/authorize
  std::string token_url() const;      // http://127.0.0.1:{port}/oauth/token
  // VELMOR_OAUTH_AUTHORIZE_URL and VELMOR_OAUTH_TOKEN_URL.
  std::map<std::string, std::string> env() const;

  // The parameters the redirect carries, made from the authorization
  // request's decoded parameters.
  void set_redirect(std::function<QueryPairs(const std::map<std::string, std::string>&)> make);
  // Opens `url` (an address from the start route) as the browser would and
  // returns where the redirect points, from its path on ("" when there was
  // no redirect).
  std::string visit(const std::string& url);

  // The token endpoint's next answer, used once.
  void push_token(int status, std::string body, std::string content_type = "application/json");
  // Every authorization request's parameters, and every token request's
  // form pairs (decoded, in order).
  std::vector<std::map<std::string, std::string>> authorizations() const;
  std::vector<QueryPairs> token_requests() const;

 private:
  struct Answer {
    int status;
    std::string body;
    std::string content_type;
  };
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::function<QueryPairs(const std::map<std::string, std::string>&)> redirect_;
  std::deque<Answer> tokens_;
  std::vector<std::map<std::string, std::string>> authorizations_;
  std::vector<QueryPairs> token_requests_;
};

}  // namespace velmor::testing
