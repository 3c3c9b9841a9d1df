#include "tools/bridge.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/environment.h"
#include "core/random.h"
#include "core/utf8.h"

namespace velmor::tools {
namespace {

using nlohmann::json;

std::string pairing_code() {
  if (auto set = core::get_env("VELMOR_PAIRING_CODE"); set && !core::trim(*set).empty())
    return std::string(core::trim(*set));
  std::string bytes = core::random_bytes(4);
  std::uint32_t n = 0;
  for (unsigned char b : bytes) n = (n << 8) | b;
  return fmt::format("{:06}", n % 1'000'000);
}

}  // namespace

Bridge::Bridge(BridgeOptions options) : options_(std::move(options)), code_(pairing_code()) {}

Bridge& Bridge::global() {
  static Bridge bridge;
  return bridge;
}

bool Bridge::check_token(std::string_view token) {
  std::string code;
  {
    std::lock_guard lock(mutex_);
    code = code_;
  }
  if (code.empty()) return false;
  return core::trim(token) == code;
}

void Bridge::heard_locked() {
  closed_ = false;
  last_seen_ = options_.now();
}

void Bridge::seen(const std::string& version) {
  std::lock_guard lock(mutex_);
  heard_locked();
  if (!version.empty()) version_ = version;
}

std::optional<Command> Bridge::next_command(const std::function<bool()>& gone) {
  auto deadline = Clock::now() + options_.poll_wait;
  std::unique_lock lock(mutex_);
  heard_locked();
  ++polling_;
  bool left = false;
  for (;;) {
    // Asked under the lock, and before the queue, so that a command is
    // never taken by a poll whose client went away while it waited. The
    // question is one non-blocking look at a socket.
    if (gone && gone()) {
      left = true;
      break;
    }
    if (!queue_.empty()) {
      Command command = std::move(queue_.front());
      queue_.pop_front();
      if (polling_ > 0) --polling_;
      last_seen_ = options_.now();
      return command;
    }
    auto now = Clock::now();
    if (now >= deadline) break;
    changed_.wait_until(lock, gone ? std::min(deadline, now + options_.gone_check) : deadline);
  }
  if (polling_ > 0) --polling_;
  // A client that went away was not heard from; only a poll that ran its
  // course counts as a sighting.
  if (!left) last_seen_ = options_.now();
  return std::nullopt;
}

void Bridge::give_back(Command command) {
  {
    std::lock_guard lock(mutex_);
    // After bye the queue is dropped, and so is this command.
    if (closed_ || !waiting_.contains(command.id)) return;
    queue_.push_front(std::move(command));
  }
  changed_.notify_all();
}

void Bridge::complete(std::uint64_t id, json result) {
  {
    std::lock_guard lock(mutex_);
    last_seen_ = options_.now();
    // Only a call still waiting reads results; one for an unknown id, or
    // arriving after its call gave up, would only pile up.
    if (waiting_.contains(id)) results_[id] = std::move(result);
  }
  changed_.notify_all();
}

void Bridge::bye() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  last_seen_.reset();
  queue_.clear();
}

bool Bridge::connected_locked() const {
  if (closed_) return false;
  if (polling_ > 0) return true;
  if (!last_seen_) return false;
  auto now = options_.now();
  // A last sighting ahead of now (a clock that stepped) still counts.
  return now < *last_seen_ || now - *last_seen_ < options_.alive_for;
}

bool Bridge::connected() {
  std::lock_guard lock(mutex_);
  return connected_locked();
}

BridgeState Bridge::state() {
  std::lock_guard lock(mutex_);
  return {connected_locked(), version_, code_, queue_.size()};
}

Result<json> Bridge::call(const std::string& name, const json& arguments, int limit_seconds) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (!connected_locked())
      return fail(Error::computer(
          "the Chrome extension is not connected. Open Chrome with the velmor extension, or use "
          "the built-in browser."));
    id = next_id_++;
    waiting_.insert(id);
    queue_.push_back(Command{id, name, arguments});
  }
  changed_.notify_all();

  auto deadline = Clock::now() + std::chrono::seconds(std::max(limit_seconds, 0));
  json value;
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (auto found = results_.find(id); found != results_.end()) {
        value = std::move(found->second);
        results_.erase(found);
        waiting_.erase(id);
        break;
      }
      if (Clock::now() >= deadline) {
        // Not fetched yet: withdrawn, so a late extension never runs an
        // action the job has already given up on.
        std::erase_if(queue_, [id](const Command& c) { return c.id == id; });
        waiting_.erase(id);
        return fail(Error::computer(
            fmt::format("chrome did not answer `{}` within {}s", name, limit_seconds)));
      }
      changed_.wait_until(lock, deadline);
    }
  }
  if (value.is_object()) {
    if (auto error = value.find("error"); error != value.end() && error->is_string())
      return fail(Error::computer("chrome: " + error->get<std::string>()));
  }
  return value;
}

}  // namespace velmor::tools
