// Internal to the session module: the state every SessionHub handle,
// worker and SessionObserver shares.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "session/session.h"

namespace velmor::session {

struct HubInner {
  fs::path sessions_dir;
  std::shared_ptr<TaskRunner> runner;
  std::uint64_t max_steps = 40;

  // The session lock: everything in a Session is read or changed under it.
  mutable std::mutex sessions_mutex;
  std::map<std::string, Session> sessions;

  // Taken inside the session lock when both are needed.
  mutable std::mutex screens_mutex;
  std::map<std::string, Screen> screens;

  // Taken alone. A session has a worker exactly while its id is a key here;
  // the value says another spawn came while the worker ran, so the worker
  // takes one more look at the queue before it ends.
  mutable std::mutex workers_mutex;
  mutable std::condition_variable workers_done;
  std::map<std::string, bool> workers;

  // Taken alone.
  std::mutex screen_seq_mutex;
  std::uint64_t screen_seq = 0;

  // Called under the session lock after every successful save of a
  // session; tests use it to compare the file with the session.
  std::function<void(const Session&)> after_save;

  // Saves under the session lock (held by the caller).
  Result<void> save_locked(const Session& session) const {
    auto saved = SessionStore::save(sessions_dir, session);
    if (saved && after_save) after_save(session);
    return saved;
  }
};

// The inner state of a hub, for tests of this module.
std::shared_ptr<HubInner> inner_of(const SessionHub& hub);

}  // namespace velmor::session
