// The meeting point between the browser tool's Chrome back end and the
// person's Chrome extension: a queue of commands the extension fetches by
// long polling, a table of the results it posts back, and a pairing code
// that keeps other local programs from posing as the extension. One lock
// and one condition variable, shared by waiting calls and waiting polls.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/error.h"

namespace velmor::tools {

// One browser action waiting for the extension.
struct Command {
  std::uint64_t id = 0;  // 1 for the first command of the process, then the next number
  std::string name;      // a browser tool name, or "browser_done"
  nlohmann::json arguments;
};

// What the app's status shows of the extension, read in one go.
struct BridgeState {
  bool connected = false;
  std::string version;       // as the extension last reported it; empty before
  std::string pairing_code;  // the code the person enters in the extension
  std::size_t queue = 0;     // commands waiting for the extension
};

struct BridgeOptions {
  using Clock = std::chrono::steady_clock;
  // How long one long poll waits for a command.
  Clock::duration poll_wait = std::chrono::seconds(20);
  // How long an extension counts as there after it was last heard from.
  Clock::duration alive_for = std::chrono::seconds(8);
  // How often a waiting long poll asks whether its client has gone.
  Clock::duration gone_check = std::chrono::milliseconds(250);
  // Where liveness reads the time; waits always use the real clock.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

class Bridge {
 public:
  using Clock = BridgeOptions::Clock;

  // The pairing code is VELMOR_PAIRING_CODE (trimmed) when set and not
  // blank, else six random decimal digits; fixed for the bridge's life.
  explicit Bridge(BridgeOptions options = {});
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The process-wide bridge, created on first use.
  static Bridge& global();

  // True when `token`, trimmed, is the pairing code byte for byte.
  bool check_token(std::string_view token);
  // The extension was heard from (and said which version it is, unless
  // `version` is empty).
  void seen(const std::string& version);
  // The next command in queue order, waiting up to the poll wait for one;
  // none when none came. `gone`, when given, tells whether the poll's
  // client has gone away (a cut connection, a suspended extension): it is
  // asked under the lock before a command is taken and every gone_check
  // while waiting, and a poll whose client has gone leaves with none, so
  // that no command is handed to a connection that cannot deliver it.
  std::optional<Command> next_command(const std::function<bool()>& gone = {});
  // A command fetched by a poll whose answer could not be written goes
  // back to the front of the queue for the next poll, unless its call has
  // given up or the extension said bye meanwhile.
  void give_back(Command command);
  // The extension's result for command `id`; wakes the waiting call. A
  // result no call waits for any more is dropped.
  void complete(std::uint64_t id, nlohmann::json result);
  // The extension went away: not connected until it is heard from again;
  // commands it never fetched are dropped.
  void bye();

  // True while an extension polls, or was heard from within alive_for and
  // has not said bye.
  bool connected();
  BridgeState state();
  // Hands one action to the extension and waits up to `limit_seconds` for
  // its result. Errors (kind Computer): the not-connected message; "chrome
  // did not answer `{name}` within {limit}s" (a command not yet fetched is
  // withdrawn); "chrome: {error}" when the extension reports one.
  Result<nlohmann::json> call(const std::string& name, const nlohmann::json& arguments,
                              int limit_seconds);

 private:
  bool connected_locked() const;
  void heard_locked();

  BridgeOptions options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Command> queue_;
  std::map<std::uint64_t, nlohmann::json> results_;
  std::set<std::uint64_t> waiting_;  // ids whose calls still wait for a result
  std::string code_;
  std::string version_;
  std::optional<Clock::time_point> last_seen_;
  unsigned polling_ = 0;
  bool closed_ = false;
  std::uint64_t next_id_ = 1;
};

}  // namespace velmor::tools
