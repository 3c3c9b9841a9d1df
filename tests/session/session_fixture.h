// What the session tests share: a scripted task runner that records every
// call, a gate that holds a run until the test lets it go, and a fixture
// with its own home and sessions directory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "session/hub_inner.h"
#include "session/session.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace velmor::session::testing {

using namespace std::chrono_literals;
using nlohmann::json;

inline bool has(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// One call a runner received.
struct RunCall {
  std::string message;
  std::string history;
  op::RunOptions options;
};

// Answers each run with a script; records the calls.
class ScriptedRunner final : public TaskRunner {
 public:
  using Script = std::function<Result<op::RunReport>(const RunCall&, op::Observer&)>;
  explicit ScriptedRunner(Script script) : script_(std::move(script)) {}

  Result<op::RunReport> run(const std::string& message, const std::string& history,
                        const op::RunOptions& options) override {
    RunCall call{message, history, options};
    {
      // The record keeps no observer: the observer holds the hub, the hub
      // holds this runner, and that cycle would never be freed.
      RunCall recorded = call;
      recorded.options.observer.reset();
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(recorded));
    }
    return script_(call, *options.observer);
  }
  std::vector<RunCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  Script script_;
  mutable std::mutex mutex_;
  std::vector<RunCall> calls_;
};

// Holds runs at `pass()` until the test opens it; counts who arrived.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait_for(lock, 30s, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until `n` runs have arrived; false after 10 seconds.
  bool arrived(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

inline op::RunReport done_reply(std::string reply, std::string mode = "browse") {
  op::RunReport out;
  out.outcome = op::Done{std::move(reply)};
  out.mode = std::move(mode);
  return out;
}

// True once `check` holds, polling for up to `limit`.
inline bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return check();
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    env_.set("VELMOR_HOME", home_.path().string());
    env_.set("VELMOR_AUTH_HOME", (home_ / "auth").string());
  }

  fs::path sessions_dir() const { return home_ / "sessions"; }

  SessionHub make_hub(ScriptedRunner::Script script, std::uint64_t max_steps = 40) {
    runner_ = std::make_shared<ScriptedRunner>(std::move(script));
    return SessionHub(sessions_dir(), runner_, max_steps);
  }

  // The session as the hub holds it now.
  static Session copy_of(const SessionHub& hub, const std::string& id) {
    auto inner = inner_of(hub);
    std::lock_guard lock(inner->sessions_mutex);
    return inner->sessions.at(id);
  }
  // The session as its file holds it now.
  Session stored(const std::string& id) const {
    auto loaded = SessionStore::load(sessions_dir() / (id + ".json"));
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().long_form());
    return loaded ? *loaded : Session{};
  }
  static std::vector<std::string> texts_of(const Session& s, const std::string& kind) {
    std::vector<std::string> out;
    for (const Event& e : s.events)
      if (e.kind == kind) out.push_back(e.text);
    return out;
  }

  velmor::testing::CleanEnv env_;
  velmor::testing::TempDir home_;
  std::shared_ptr<ScriptedRunner> runner_;
};

}  // namespace velmor::session::testing
