/*
 * Runs two loopback endpoints for sign-in tests on one cpp-httplib server. GET /oauth/authorize
 * turns the request's parameters into a 302 back to its redirect_uri through the redirect_
 * callback, and POST /oauth/token answers from the queue that push_token fills. Both handlers log
 * what they receive under mutex_, and tests read those logs through authorizations() and
 * token_requests(). visit() plays the browser by requesting an authorize address and returning
 * where the redirect points.
 */
#include "support/fake_signin.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

#include "core/http_client.h"

namespace velmor::testing {
namespace {

constexpr const char* kDefaultClient = "velmor_signin_client";

// The pairs come out in the order code, state, client_id, and a request without a state gets no
// state pair.
QueryPairs default_redirect(const std::map<std::string, std::string>& asked) {
  QueryPairs back{{"code", "code-1"}};
  if (auto s = asked.find("state"); s != asked.end()) back.emplace_back("state", s->second);
  if (auto c = asked.find("client_id"); c != asked.end() && c->second == kDefaultClient)
    back.emplace_back("client_id", "app_registered");
  return back;
}

}  // namespace

FakeSignIn::FakeSignIn() : server_(std::make_unique<httplib::Server>()), redirect_(default_redirect) {
  server_->Get("/oauth/authorize", [this](const httplib::Request& req, httplib::Response& res) {
    std::map<std::string, std::string> asked;
    // emplace keeps the first value of a repeated parameter.
    for (const auto& [k, v] : req.params) asked.emplace(k, v);
    QueryPairs back;
    {
      // redirect_ runs under the lock, so a callback given to set_redirect must not call this
      // object's locking members, or it deadlocks.
      std::lock_guard lock(mutex_);
      authorizations_.push_back(asked);
      back = redirect_(asked);
    }
    // Without a redirect_uri, the Location is just "?" followed by the encoded pairs.
    std::string target = asked.count("redirect_uri") ? asked["redirect_uri"] : "";
    res.status = 302;
    res.set_header("Location", target + "?" + core::form_encode(back));
  });
  server_->Post("/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
    QueryPairs form;
    // The pairs in the order they were sent, which the exchange fixes.
    std::size_t at = 0;
    // Splits on "&" and "=" by hand: "a=1&b" gives ("a","1") and ("b",""), and an empty body gives
    // no pairs.
    while (at < req.body.size()) {
      std::size_t amp = req.body.find('&', at);
      std::string pair = req.body.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
      std::size_t eq = pair.find('=');
      form.emplace_back(httplib::detail::decode_url(pair.substr(0, eq), true),
                        eq == std::string::npos ? "" : httplib::detail::decode_url(pair.substr(eq + 1), true));
      if (amp == std::string::npos) break;
      at = amp + 1;
    }
    // With nothing queued, the endpoint answers 500 with an error body; each queued answer is used
    // once, in the order it was pushed.
    Answer answer{500, R"({"error":"no_scripted_answer"})", "application/json"};
    {
      std::lock_guard lock(mutex_);
      token_requests_.push_back(form);
      if (!tokens_.empty()) {
        answer = tokens_.front();
        tokens_.pop_front();
      }
    }
    res.status = answer.status;
    res.set_content(answer.body, answer.content_type);
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake sign-in: cannot bind a port on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits up to 5 seconds (500 tries of 10 ms) and detaches on failure, so the throwing
  // constructor does not destroy a joinable thread.
  for (int i = 0; i < 500 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!server_->is_running()) {
    thread_.detach();
    throw std::runtime_error("fake sign-in: server did not start");
  }
}

FakeSignIn::~FakeSignIn() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeSignIn::authorize_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/oauth/authorize";
}

std::string FakeSignIn::token_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/oauth/token";
}

std::map<std::string, std::string> FakeSignIn::env() const {
  return {{"VELMOR_OAUTH_AUTHORIZE_URL", authorize_url()}, {"VELMOR_OAUTH_TOKEN_URL", token_url()}};
}

void FakeSignIn::set_redirect(std::function<QueryPairs(const std::map<std::string, std::string>&)> make) {
  std::lock_guard lock(mutex_);
  redirect_ = std::move(make);
}

std::string FakeSignIn::visit(const std::string& url) {
  std::string prefix = "http://127.0.0.1:" + std::to_string(port_);
  if (!url.starts_with(prefix)) return "";
  httplib::Client client("127.0.0.1", port_);
  client.set_follow_location(false);
  auto res = client.Get(url.substr(prefix.size()));
  if (!res || res->status != 302) return "";
  std::string location = res->get_header_value("Location");
  // From the path on: the test sends it to the app server itself.
  auto scheme = location.find("://");
  if (scheme == std::string::npos) return location;
  auto path = location.find('/', scheme + 3);
  return path == std::string::npos ? "/" : location.substr(path);
}

void FakeSignIn::push_token(int status, std::string body, std::string content_type) {
  std::lock_guard lock(mutex_);
  tokens_.push_back({status, std::move(body), std::move(content_type)});
}

std::vector<std::map<std::string, std::string>> FakeSignIn::authorizations() const {
  std::lock_guard lock(mutex_);
  return authorizations_;
}

std::vector<QueryPairs> FakeSignIn::token_requests() const {
  std::lock_guard lock(mutex_);
  return token_requests_;
}

}  // namespace velmor::testing
