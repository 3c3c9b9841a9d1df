// Recall and the journal lookup at the list caps: 600 memories, 200
// procedures of 10 steps (with recorded runs) and 200 journal entries, all
// re-read and re-ranked on every call as in a real job.
#include <benchmark/benchmark.h>

#include "bench/support/bench_mind.h"
#include "mind/mind.h"

namespace {

using namespace velmor::mind;
using velmor::bench::bench_mind;

const char* kQuery = "Find the cheapest flights from Boston to Oslo next weekend, aisle seat please";

void BM_Recall(benchmark::State& state) {
  const Mind& mind = bench_mind().mind;
  for (auto _ : state) {
    auto recall = mind.recall(kQuery, 12, 3);
    benchmark::DoNotOptimize(recall);
  }
}
BENCHMARK(BM_Recall)->Unit(benchmark::kMillisecond);

void BM_JournalFor(benchmark::State& state) {
  const Mind& mind = bench_mind().mind;
  for (auto _ : state) {
    auto entries = mind.journal_for(kQuery, 3, "s_me");
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_JournalFor)->Unit(benchmark::kMillisecond);

// Where recall's time goes: reading the two files alone.
void BM_ReadListsOnly(benchmark::State& state) {
  const Mind& mind = bench_mind().mind;
  for (auto _ : state) {
    auto memories = mind.memories();
    auto procedures = read_list<Procedure>(mind.procedures_file());
    benchmark::DoNotOptimize(memories);
    benchmark::DoNotOptimize(procedures);
  }
}
BENCHMARK(BM_ReadListsOnly)->Unit(benchmark::kMillisecond);

}  // namespace
