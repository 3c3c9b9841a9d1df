/*
 * Serves test pages from a cpp-httplib server bound to a loopback port picked at bind time, with a
 * background thread running the accept loop until the destructor stops it. Each listed path gets
 * one handler shared by GET and POST that counts the hit under `mutex_` and renders the page from
 * the request's parameters. A pre-routing hook logs every request before any handler runs. Free
 * helpers escape HTML, pull refs out of accessibility snapshots and look up a Chromium on PATH.
 */
#include "support/local_site.h"

#include <httplib.h>

#include "core/environment.h"
#include "core/process.h"

#include <chrono>
#include <regex>
#include <stdexcept>

namespace velmor::testing {

LocalSite::LocalSite(std::map<std::string, Page> pages)
    : server_(std::make_unique<httplib::Server>()) {
  for (auto& [path, page] : pages) {
    // Routes are patterns to cpp-httplib; the paths used here have no
    // characters special to one.
    auto answer = [this, path, page](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        // Counted under the route as listed, not the request target, so "/a?x=1" adds to
        // hits("/a").
        ++hits_[path];
      }
      // A multimap keeps repeated names, so two "x" fields both reach the page.
      Params params(req.params.begin(), req.params.end());
      res.set_content(page(params), "text/html; charset=utf-8");
    };
    server_->Get(path, answer);
    server_->Post(path, answer);
  }
  // Every request is seen here first, so pages never listed are recorded too.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mutex_);
    requests_.push_back(req.method + " " + req.target);
    // Unhandled lets routing go on, so the listed handler or the 404 still answers after the log.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // A result of zero or below means no port could be bound.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("local site: cannot bind a port on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is ignored until the accept loop runs, so wait for it.
  for (int i = 0; i < 500 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!server_->is_running()) {
    // Detached because a joinable std::thread being destroyed calls std::terminate, and the
    // destructor never runs when the constructor throws.
    thread_.detach();
    throw std::runtime_error("local site: server did not start");
  }
}

LocalSite::~LocalSite() {
  // stop() ends listen_after_bind(), which lets the join below return.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

LocalSite::Page LocalSite::html(std::string text) {
  return [text = std::move(text)](const Params&) { return text; };
}

std::string LocalSite::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int LocalSite::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

std::vector<std::string> LocalSite::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string escape_html(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '&')
      out += "&amp;";
    else
      out += c;
  }
  return out;
}

std::string snapshot_ref(const std::string& snapshot, const std::string& role,
                         const std::string& name) {
  std::smatch m;
  // `[^\n]*` keeps the ref on the same line as the role and name: for `button "Press me" [ref=e3]`
  // capture 1 is "e3".
  std::regex line(role + " \"" + name + "\"[^\\n]*\\[ref=([A-Za-z0-9_-]+)\\]");
  return std::regex_search(snapshot, m, line) ? m[1].str() : "";
}

std::optional<std::string> chromium_for_tests() {
  // An unset PATH falls back to the usual system folders.
  std::string path = core::get_env("PATH").value_or("/usr/bin:/bin");
  if (!core::find_program("npx", path)) return std::nullopt;
  auto chromium = core::find_program("chromium", path);
  // "chromium" is tried first; "chromium-browser" only when it is absent.
  if (!chromium) chromium = core::find_program("chromium-browser", path);
  if (!chromium) return std::nullopt;
  return chromium->string();
}

}  // namespace velmor::testing
