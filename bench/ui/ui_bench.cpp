// The app server under the load the web page puts on it: the latency of a
// session poll while 100 clients poll and 10 sessions run scripted jobs
// (target: p99 under 5 ms), requests per second with 100 clients polling
// back to back, and the memory of an idle server (target: under 20 MB
// RSS). Each runs the real `velmor ui --demo` on a free loopback port.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kPollers = 100;
constexpr int kSessions = 10;

struct Answer {
  int status = 0;
  std::string body;
};

// One request on its own connection, as the page's fetch makes it.
Answer http_exchange(std::uint16_t port, const std::string& request) {
  Answer answer;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return answer;
  }
  ::send(fd, request.data(), request.size(), 0);
  std::string raw;
  char buf[16384];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (raw.size() > 12) answer.status = std::atoi(raw.c_str() + 9);
  auto body = raw.find("\r\n\r\n");
  if (body != std::string::npos) answer.body = raw.substr(body + 4);
  return answer;
}

// `velmor ui --demo` in a home of its own, until destroyed.
class Server {
 public:
  Server() {
    home_ = fs::temp_directory_path() / ("velmor-bench-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    velmor::core::ProcessSpec spec;
    spec.program = VELMOR_BIN;
    spec.args = {"ui", "--demo", "--port", "0"};
    spec.cwd = fs::temp_directory_path();
    spec.env_set["VELMOR_HOME"] = home_.string();
    spec.env_set["VELMOR_UI_TOKEN"] = "bench-token";
    spec.stdin_mode = velmor::core::Stdio::Null;
    spec.stdout_mode = velmor::core::Stdio::Null;
    spec.stderr_mode = velmor::core::Stdio::Pipe;
    process_.emplace(std::move(*velmor::core::Process::spawn(spec)));
    std::string err;
    char buf[1024];
    std::smatch m;
    static const std::regex address(R"(velmor ui http://127\.0\.0\.1:(\d+)/\n)");
    while (!std::regex_search(err, m, address)) {
      ssize_t n = ::read(process_->stderr_fd(), buf, sizeof buf);
      if (n <= 0) break;
      err.append(buf, static_cast<std::size_t>(n));
    }
    port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
    // Keep reading so the server never blocks on a full pipe.
    drain_ = std::thread([fd = process_->stderr_fd()] {
      char b[4096];
      while (::read(fd, b, sizeof b) > 0) {
      }
    });
  }
  ~Server() {
    process_->stop_group(std::chrono::milliseconds(1000));
    drain_.join();
    fs::remove_all(home_);
  }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return process_->pid(); }

  Answer get(const std::string& path) const {
    return http_exchange(port_, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  Answer post(const std::string& path, const std::string& body) const {
    return http_exchange(port_, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velmor-Token: bench-token\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // Ten sessions running the demo script.
  std::vector<std::string> start_sessions() const {
    std::vector<std::string> ids;
    for (int i = 0; i < kSessions; ++i) {
      auto created = post("/api/sessions", json{{"message", "search for flights " + std::to_string(i)}}.dump());
      ids.push_back(json::parse(created.body)["id"]);
      for (int k = 0; k < 20; ++k) post("/api/sessions/" + ids.back() + "/message", R"({"message":"search again"})");
    }
    // Let every session reach its first steps.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return ids;
  }

 private:
  fs::path home_;
  std::optional<velmor::core::Process> process_;
  std::thread drain_;
  std::uint16_t port_ = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// 100 pollers, each following a session with `after` and waiting `pause`
// between polls; every poll's latency in milliseconds.
struct PollRun {
  std::vector<double> latencies_ms;
  long failures = 0;
  double seconds = 0;
};

PollRun poll_for(const Server& server, const std::vector<std::string>& ids, std::chrono::milliseconds pause,
                 std::chrono::seconds duration) {
  PollRun run;
  std::mutex mutex;
  std::atomic<bool> going{true};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int p = 0; p < kPollers; ++p) {
    threads.emplace_back([&, p] {
      std::vector<double> mine;
      long failed = 0;
      std::uint64_t after = 0;
      const std::string& id = ids[static_cast<std::size_t>(p) % ids.size()];
      // Spread the pollers over the pause, as pages opened at different
      // moments are.
      std::this_thread::sleep_for(pause * p / kPollers);
      while (going) {
        auto t0 = Clock::now();
        auto answer = server.get("/api/sessions/" + id + "?after=" + std::to_string(after));
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (answer.status != 200) {
          ++failed;
        } else {
          auto view = json::parse(answer.body, nullptr, false);
          if (view.is_object()) after = view.value("last_seq", after);
        }
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
      std::lock_guard lock(mutex);
      run.latencies_ms.insert(run.latencies_ms.end(), mine.begin(), mine.end());
      run.failures += failed;
    });
  }
  std::this_thread::sleep_for(duration);
  going = false;
  for (auto& t : threads) t.join();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

void report(benchmark::State& state, const PollRun& run) {
  state.counters["p50_ms"] = percentile(run.latencies_ms, 0.50);
  state.counters["p99_ms"] = percentile(run.latencies_ms, 0.99);
  state.counters["max_ms"] = percentile(run.latencies_ms, 1.0);
  state.counters["polls"] = static_cast<double>(run.latencies_ms.size());
  state.counters["req_per_s"] = static_cast<double>(run.latencies_ms.size()) / run.seconds;
  state.counters["failed"] = static_cast<double>(run.failures);
}

// The page polls every 800 ms while anything runs.
void BM_PollAtPageCadence(benchmark::State& state) {
  Server server;
  auto ids = server.start_sessions();
  for (auto _ : state) report(state, poll_for(server, ids, std::chrono::milliseconds(800), std::chrono::seconds(15)));
}
BENCHMARK(BM_PollAtPageCadence)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Every poller asks again as soon as it has its answer: the most the
// server answers on this machine, and what a poll costs then.
void BM_PollBackToBack(benchmark::State& state) {
  Server server;
  auto ids = server.start_sessions();
  for (auto _ : state) report(state, poll_for(server, ids, std::chrono::milliseconds(0), std::chrono::seconds(10)));
}
BENCHMARK(BM_PollBackToBack)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Resident memory of a server that has answered a few requests and waits.
void BM_IdleServerMemory(benchmark::State& state) {
  Server server;
  for (const char* path : {"/", "/api/status", "/api/sessions", "/api/stats", "/api/memory"}) server.get(path);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (auto _ : state) {
    velmor::core::ProcessSpec ps;
    ps.program = "ps";
    ps.args = {"-o", "rss=", "-p", std::to_string(server.pid())};
    auto run = velmor::core::run_capture(ps, std::chrono::seconds(5));
    state.counters["rss_mb"] = run ? std::atof(run->out.c_str()) / 1024.0 : -1;
  }
}
BENCHMARK(BM_IdleServerMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
