// What saving a session costs: the whole file is rewritten after every
// step of a job, so the save of a long session bounds how fast a job can
// log its steps.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/clock.h"
#include "session/session.h"

namespace velmor::session {
namespace {

namespace fs = std::filesystem;

// A fresh directory for one benchmark, removed afterwards.
struct BenchDir {
  BenchDir() {
    std::string pattern = (fs::temp_directory_path() / "velmor-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::temp_directory_path();
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// One step of a job as the log holds it.
Event step(std::uint64_t i) {
  Event e;
  e.at = core::rfc3339_now();
  e.kind = "action";
  e.mode = "browse";
  e.tool = "browser_click";
  e.text = "Open the results page and compare the second offer " + std::to_string(i);
  e.detail = R"({"element":"Search results, second offer","ref":"e)" + std::to_string(i) + R"("})";
  return e;
}

Session session_with(std::size_t events) {
  Session s;
  s.id = "s_0123456789abcdef";
  s.title = "Compare flights to Lisbon in May";
  s.status = Status::Running;
  s.created_at = core::rfc3339_now();
  s.next_seq = 1;
  s.current = Task{.text = "Compare flights to Lisbon in May"};
  for (std::size_t i = 0; i < events; ++i) s.push(step(i));
  return s;
}

void BM_Encode4000Events(benchmark::State& state) {
  const Session s = session_with(kMaxEvents);
  for (auto _ : state) benchmark::DoNotOptimize(encode_session(s));
  state.counters["bytes"] = static_cast<double>(encode_session(s).size());
}
BENCHMARK(BM_Encode4000Events)->Unit(benchmark::kMillisecond);

void BM_Save4000Events(benchmark::State& state) {
  BenchDir dir;
  const Session s = session_with(kMaxEvents);
  for (auto _ : state)
    if (!SessionStore::save(dir.path, s)) state.SkipWithError("save failed");
}
BENCHMARK(BM_Save4000Events)->Unit(benchmark::kMillisecond)->UseRealTime();

// One more step of a job at 1,000 events: push it and save the session.
void BM_AppendAndSaveAt1000Events(benchmark::State& state) {
  BenchDir dir;
  Session s = session_with(1000);
  std::uint64_t i = 1000;
  for (auto _ : state) {
    s.push(step(i++));
    if (!SessionStore::save(dir.path, s)) state.SkipWithError("save failed");
    state.PauseTiming();
    s.events.pop_front();  // stay at 1,000
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AppendAndSaveAt1000Events)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same parse the app does at start-up, per session file.
void BM_Parse4000Events(benchmark::State& state) {
  const std::string text = encode_session(session_with(kMaxEvents));
  for (auto _ : state) benchmark::DoNotOptimize(parse_session(text));
}
BENCHMARK(BM_Parse4000Events)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmor::session
