#include "mcp_server/fake_app.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

#include "core/utf8.h"

namespace velmor::testing {

AppAnswer AppAnswer::json(const nlohmann::json& value, int status) { return {status, value.dump()}; }

// The wanted name is lower-cased once because stored names were lower-cased on arrival, so
// "X-Velmor-Token" and "x-velmor-token" find the same entry. If a header repeats, the first one
// wins.
std::optional<std::string> AppRequest::header(std::string_view name) const {
  std::string wanted = core::to_lower_ascii(name);
  for (const auto& [k, v] : headers)
    if (k == wanted) return v;
  return std::nullopt;
}

FakeApp::FakeApp(std::uint16_t port) : server_(std::make_unique<httplib::Server>()) {
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    AppRequest request{req.method, req.target, {}, req.body};
    for (const auto& [k, v] : req.headers) {
      // httplib adds these itself; they were never on the wire.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      request.headers.emplace_back(core::to_lower_ascii(k), v);
    }
    // This runs on the server's thread, and next_answer takes the mutex itself.
    AppAnswer answer = next_answer(request);
    res.status = answer.status;
    res.set_content(answer.body, answer.content_type.c_str());
  };
  // Any path at all, even a decoded one with line breaks, which "." would
  // not match.
  const char* any = R"([\s\S]*)";
  server_->Get(any, serve);
  server_->Post(any, serve);
  server_->Delete(any, serve);
  if (port == 0) {
    // bind_to_any_port returns the chosen port, which is why a result of zero or below is taken as
    // failure.
    int bound = server_->bind_to_any_port("127.0.0.1");
    if (bound <= 0) throw std::runtime_error("fake app: cannot bind a port on 127.0.0.1");
    port_ = static_cast<std::uint16_t>(bound);
  } else {
    if (!server_->bind_to_port("127.0.0.1", port)) throw std::runtime_error("fake app: port in use");
    port_ = port;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is ignored until the accept loop runs, so wait for it.
  for (int i = 0; i < 500 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!server_->is_running()) {
    // A std::thread that is still joinable when destroyed calls std::terminate. Detaching it lets
    // the exception leave the constructor.
    thread_.detach();
    throw std::runtime_error("fake app: server did not start");
  }
}

FakeApp::~FakeApp() {
  // stop ends listen_after_bind so the join below can return. Both must finish before the members
  // are destroyed, because the handler captures this and reads routes_ and requests_.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void FakeApp::answer(const std::string& method, const std::string& target, std::vector<AppAnswer> answers) {
  std::lock_guard lock(mutex_);
  // used is reset to 0, so scripting a route again starts its list from the first answer, and any
  // earlier answer_with callback for the key is dropped.
  routes_[method + " " + target] = Route{std::move(answers), 0, {}};
}

void FakeApp::answer_with(const std::string& method, const std::string& target,
                          std::function<AppAnswer(const AppRequest&)> make) {
  std::lock_guard lock(mutex_);
  routes_[method + " " + target] = Route{{}, 0, std::move(make)};
}

AppAnswer FakeApp::next_answer(const AppRequest& request) {
  std::function<AppAnswer(const AppRequest&)> make;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    auto it = routes_.find(request.method + " " + request.target);
    // A route with neither answers nor a callback, such as answer(...) given an empty vector, is
    // treated as unscripted. This check also keeps size() - 1 below from wrapping.
    if (it == routes_.end() || (it->second.answers.empty() && !it->second.make))
      return AppAnswer::json({{"error", "not found"}, {"ok", false}}, 404);
    Route& route = it->second;
    if (!route.make) {
      // Answers are replayed in order and then stick on the last one. With three answers, requests
      // 1, 2 and 3 get answers 0, 1 and 2, and request 4 gets answer 2 again.
      std::size_t i = std::min(route.used, route.answers.size() - 1);
      ++route.used;
      return route.answers[i];
    }
    // The callback is copied and called after the lock is released, so a slow callback does not
    // hold up recording or the test's calls to requests() and count().
    make = route.make;
  }
  return make(request);
}

std::vector<AppRequest> FakeApp::requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the test can inspect it while the server keeps recording.
  return requests_;
}

// The raw target is compared, so the query string must match exactly, and requests with every
// method are counted.
std::size_t FakeApp::count(const std::string& target) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : requests_)
    if (r.target == target) ++n;
  return n;
}

}  // namespace velmor::testing
