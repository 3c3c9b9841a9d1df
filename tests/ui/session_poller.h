// Follows one session the way the web page does: polls its view with
// `after` set to the last seq seen and keeps every event in order.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/ui_server.h"

namespace velmor::ui::testing {

class SessionPoller {
 public:
  SessionPoller(velmor::testing::UiServer& server, std::string id) : server_(server), id_(std::move(id)) {}

  // Polls every 100 ms until `done(view)` holds for the latest view (with
  // the events seen so far in events()); false on timeout.
  bool until(const std::function<bool(const nlohmann::json&)>& done,
             std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto answer = server_.get("/api/sessions/" + id_ + "?after=" + std::to_string(last_seq_));
      if (answer.status != 200) {
        ADD_FAILURE() << "poll failed: " << answer.raw << answer.error;
        return false;
      }
      view_ = answer.json();
      for (const auto& e : view_["events"]) {
        std::uint64_t seq = e["seq"];
        EXPECT_GT(seq, last_seq_) << "an event came twice or out of order";
        events_.push_back(e);
        last_seq_ = seq;
      }
      EXPECT_EQ(view_["last_seq"].get<std::uint64_t>(), last_seq_);
      if (done(view_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Until an event of `kind` (and text, when given) has been seen.
  bool until_event(const std::string& kind, const std::string& text = "",
                   std::chrono::seconds timeout = std::chrono::seconds(60)) {
    return until([&](const nlohmann::json&) { return has_event(kind, text); }, timeout);
  }

  bool has_event(const std::string& kind, const std::string& text = "") const {
    for (const auto& e : events_)
      if (e["kind"] == kind && (text.empty() || e["text"] == text)) return true;
    return false;
  }
  std::size_t count(const std::string& kind) const {
    std::size_t n = 0;
    for (const auto& e : events_) n += e["kind"] == kind;
    return n;
  }
  const nlohmann::json* last_of(const std::string& kind) const {
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if ((*it)["kind"] == kind) return &*it;
    return nullptr;
  }

  const std::vector<nlohmann::json>& events() const { return events_; }
  const nlohmann::json& view() const { return view_; }
  std::uint64_t last_seq() const { return last_seq_; }

 private:
  velmor::testing::UiServer& server_;
  std::string id_;
  std::uint64_t last_seq_ = 0;
  std::vector<nlohmann::json> events_;
  nlohmann::json view_;
};

}  // namespace velmor::ui::testing
