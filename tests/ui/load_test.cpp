// 100 clients polling session views while 10 sessions run scripted jobs:
// no failed request, no lost or repeated event, and afterwards no thread
// or descriptor left behind. Bounded: VELMOR_LOAD_SECONDS (10 by default,
// 60 by hand).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/ui_server.h"

namespace velmor::ui {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmor::testing::UiServer;

constexpr int kSessions = 10;
constexpr int kPollers = 100;

int load_seconds() {
  const char* text = std::getenv("VELMOR_LOAD_SECONDS");
  int n = text ? std::atoi(text) : 0;
  return n > 0 && n <= 600 ? n : 10;
}

// Threads and open descriptors of a process, where the system shows them
// (Linux); none elsewhere.
std::optional<std::pair<std::size_t, std::size_t>> threads_and_fds(pid_t pid) {
  fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  if (!fs::is_directory(proc / "task", ec)) return std::nullopt;
  auto count = [&](const fs::path& dir) {
    std::size_t n = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  return std::pair{count(proc / "task"), count(proc / "fd")};
}

// What the threads and descriptors are, for a failure message.
std::string describe(pid_t pid) {
  fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::string out;
  std::error_code ec;
  for (fs::directory_iterator it(proc / "task", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream stack(it->path() / "wchan");
    std::string wchan;
    std::getline(stack, wchan);
    out += "thread " + it->path().filename().string() + " " + name + " " + wchan + "\n";
  }
  for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec))
    out += "fd " + it->path().filename().string() + " -> " + fs::read_symlink(it->path(), ec).string() + "\n";
  return out;
}

// Waits until the process is back to `baseline` (connection threads end a
// moment after their answer); the last reading.
std::optional<std::pair<std::size_t, std::size_t>> settle(pid_t pid, std::pair<std::size_t, std::size_t> baseline) {
  auto now = threads_and_fds(pid);
  for (int i = 0; i < 100 && now && *now != baseline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = threads_and_fds(pid);
  }
  return now;
}

TEST(UiLoad, PollersWhileSessionsRun) {
  UiServer server({.args = {"--demo"}});
  ASSERT_TRUE(server.started()) << server.err();
  // One request first, so that lazily made process state exists before the
  // baseline is taken.
  ASSERT_EQ(server.get("/api/status").status, 200);
  // The connection's thread ends a moment after its answer arrived.
  auto baseline = threads_and_fds(server.process().pid());
  for (int i = 0; i < 50 && baseline && baseline->first > 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    baseline = threads_and_fds(server.process().pid());
  }

  std::vector<std::string> ids;
  for (int i = 0; i < kSessions; ++i) {
    auto created = server.post("/api/sessions", json{{"message", "search for flights, run " + std::to_string(i)}}.dump());
    ASSERT_EQ(created.status, 200) << created.raw;
    ids.push_back(created.json()["id"]);
  }

  std::atomic<bool> running{true};
  std::atomic<long> requests{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  auto failed = [&](std::string what) {
    std::lock_guard lock(failures_mutex);
    if (failures.size() < 20) failures.push_back(std::move(what));
  };

  // Each poller follows one session as the page does and keeps what it saw.
  std::vector<std::vector<json>> seen(kPollers);
  std::vector<std::thread> pollers;
  for (int p = 0; p < kPollers; ++p) {
    pollers.emplace_back([&, p] {
      const std::string& id = ids[p % kSessions];
      std::uint64_t last = 0;
      while (running) {
        auto answer = server.get("/api/sessions/" + id + "?after=" + std::to_string(last));
        ++requests;
        if (answer.status != 200) {
          failed("poll " + std::to_string(answer.status) + " " + answer.error + " " + answer.body);
          continue;
        }
        auto view = answer.json();
        for (const auto& e : view["events"]) {
          std::uint64_t seq = e["seq"];
          if (seq != last + 1) failed("session " + id + ": seq " + std::to_string(seq) + " after " + std::to_string(last));
          last = seq;
          seen[p].push_back(e);
        }
        if (view["last_seq"] != last) failed("last_seq " + view["last_seq"].dump() + " after reading to " + std::to_string(last));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }

  // Keeps every session busy: a new job whenever one has nothing queued.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(load_seconds());
  long jobs_sent = 0;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& id : ids) {
      auto view = server.get("/api/sessions/" + id + "?after=18446744073709551615");
      ++requests;
      if (view.status != 200) {
        failed("summary " + view.raw + view.error);
        continue;
      }
      if (view.json()["session"]["queue"] == 0) {
        auto sent = server.post("/api/sessions/" + id + "/message", R"({"message":"search for hotels too"})");
        ++requests;
        ++jobs_sent;
        if (sent.status != 200) failed("send " + sent.raw + sent.error);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  running = false;
  for (auto& t : pollers) t.join();

  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_TRUE(failures.empty());
  EXPECT_GT(requests.load(), kPollers * load_seconds());

  // Every poller saw exactly the events the session holds, in order.
  std::size_t actions = 0;
  for (int p = 0; p < kPollers; ++p) {
    auto all = server.get("/api/sessions/" + ids[p % kSessions] + "?after=0").json()["events"];
    std::size_t n = seen[p].size();
    ASSERT_LE(n, all.size());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[p][i], all[i]) << "poller " << p << " event " << i;
    for (const auto& e : all) actions += e["kind"] == "action";
  }
  EXPECT_GT(actions, 0u);

  // Stop everything; then no worker, connection thread or socket remains.
  for (const auto& id : ids) ASSERT_EQ(server.post("/api/sessions/" + id + "/stop").status, 200);
  for (const auto& id : ids) {
    for (int i = 0; i < 100; ++i) {
      auto view = server.get("/api/sessions/" + id + "?after=18446744073709551615").json();
      if (view["session"]["current"].is_null() && view["session"]["status"] == "stopped") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (!baseline) GTEST_SKIP() << "this system does not show a process's threads and descriptors";
  auto after = settle(server.process().pid(), *baseline);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->first, baseline->first) << "threads before and after\n" << describe(server.process().pid());
  EXPECT_EQ(after->second, baseline->second) << "descriptors before and after\n" << describe(server.process().pid());
  std::printf("load: %d s, %ld requests, %ld jobs sent, %zu actions seen\n", load_seconds(), requests.load(),
              jobs_sent, actions / kPollers * kSessions);
}

}  // namespace
}  // namespace velmor::ui
