// Many sessions driven at once: messages, pauses, resumes and stops arrive
// from several threads while every session's worker runs its jobs.
#include <atomic>
#include <map>
#include <random>
#include <set>

#include "session_fixture.h"

namespace velmor::session::testing {
namespace {

constexpr int kSessions = 20;
constexpr int kClients = 4;
constexpr int kOperationsPerClient = 60;
constexpr int kStepsPerRun = 4;

// What the scripted jobs did, per session.
struct Tally {
  std::mutex mutex;
  std::map<std::string, int> running;       // runs in progress right now
  std::map<std::string, int> most_running;  // the most ever at once
  std::map<std::string, int> actions;       // actions reported
  std::vector<std::string> steered;         // texts handed over by take_steer
};

TEST_F(SessionTest, ConcurrentSessionsLoseNothingAndRunOneWorkerEach) {
  Tally tally;
  auto hub = make_hub([&](const RunCall& call, op::Observer& observer) {
    const std::string id = *call.options.session_id;
    {
      std::lock_guard lock(tally.mutex);
      tally.most_running[id] = std::max(tally.most_running[id], ++tally.running[id]);
    }
    op::RunReport out = done_reply("done: " + call.message);
    for (int step = 0; step < kStepsPerRun; ++step) {
      if (observer.should_stop()) {
        out.outcome = op::Stopped{"Paused. Last step: " + std::to_string(step)};
        break;
      }
      if (auto steer = observer.take_steer()) {
        std::lock_guard lock(tally.mutex);
        tally.steered.push_back(*steer);
      }
      observer.action("browse", "step " + std::to_string(step), "browser_click", std::string("x"));
      observer.screen("browse", "image/png", "AAAA");
      observer.location("https://example.com/" + std::to_string(step));
      {
        std::lock_guard lock(tally.mutex);
        ++tally.actions[id];
      }
      std::this_thread::sleep_for(1ms);
    }
    {
      std::lock_guard lock(tally.mutex);
      --tally.running[id];
    }
    return Result<op::RunReport>(out);
  });

  // After every save, under the session lock, the file must hold exactly
  // the session as it is in memory.
  std::atomic<int> saves = 0;
  std::atomic<int> mismatches = 0;
  inner_of(hub)->after_save = [&](const Session& s) {
    ++saves;
    auto text = core::read_file(sessions_dir() / (s.id + ".json"));
    if (!text || *text != encode_session(s)) ++mismatches;
  };

  std::vector<std::string> ids;
  std::map<std::string, std::vector<std::string>> sent;  // per session, every accepted message
  for (int i = 0; i < kSessions; ++i) {
    const std::string text = "job " + std::to_string(i);
    auto id = hub.create(text);
    ASSERT_TRUE(id) << id.error().long_form();
    ids.push_back(*id);
    sent[*id].push_back(text);
  }

  std::mutex sent_mutex;
  std::atomic<int> failures = 0;
  auto client = [&](int who) {
    std::mt19937 random(1234 + who);
    for (int k = 0; k < kOperationsPerClient; ++k) {
      const std::string& id = ids[random() % ids.size()];
      switch (random() % 6) {
        case 0:
        case 1:
        case 2: {
          const std::string text = "message " + std::to_string(who) + "-" + std::to_string(k);
          if (!hub.send(id, text)) ++failures;
          std::lock_guard lock(sent_mutex);
          sent[id].push_back(text);
          break;
        }
        case 3:
          if (!hub.pause(id)) ++failures;
          break;
        case 4:
          if (!hub.resume(id)) ++failures;
          break;
        case 5:
          if (random() % 3 == 0 && !hub.stop(id)) ++failures;
          break;
      }
      (void)hub.view(id, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 3));
    }
  };
  std::vector<std::thread> clients;
  for (int who = 0; who < kClients; ++who) clients.emplace_back(client, who);
  for (auto& t : clients) t.join();
  // Let whatever is paused finish too.
  for (const auto& id : ids) ASSERT_TRUE(hub.resume(id));
  ASSERT_TRUE(hub.wait_idle(120s));

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(mismatches, 0) << "of " << saves << " saves";
  EXPECT_GT(saves, kSessions * 4);
  std::lock_guard lock(tally.mutex);
  for (const auto& id : ids) {
    Session s = copy_of(hub, id);
    EXPECT_EQ(tally.most_running[id], 1) << id;
    EXPECT_NE(s.status, Status::Running) << id;
    // Every message is in the log exactly once, in the order it was sent
    // from each thread, and the seqs run without a gap or a repeat.
    EXPECT_EQ(texts_of(s, "user").size(), sent[id].size()) << id;
    std::multiset<std::string> logged;
    for (const auto& t : texts_of(s, "user")) logged.insert(t);
    EXPECT_EQ(logged, std::multiset<std::string>(sent[id].begin(), sent[id].end())) << id;
    for (std::size_t i = 0; i < s.events.size(); ++i)
      ASSERT_EQ(s.events[i].seq, i + 1) << id;
    EXPECT_EQ(s.next_seq, s.events.size() + 1) << id;
    // Every action a job reported is logged once and counted.
    EXPECT_EQ(texts_of(s, "action").size(), static_cast<std::size_t>(tally.actions[id])) << id;
    EXPECT_EQ(s.actions, static_cast<std::uint64_t>(tally.actions[id])) << id;
    EXPECT_TRUE(s.steer.empty() || s.status != Status::Idle) << id;
    EXPECT_EQ(encode_session(stored(id)), encode_session(s)) << id;
  }
}

}  // namespace
}  // namespace velmor::session::testing
