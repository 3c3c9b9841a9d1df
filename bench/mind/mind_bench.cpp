// Recall and the journal lookup at the list caps: 600 memories, 200
// procedures of 10 steps (with recorded runs) and 200 journal entries, as a
// job calls them (the lists kept parsed while their files are unchanged),
// and the reading and writing of the lists' bytes themselves.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "bench/support/bench_mind.h"
#include "mind/list_cache.h"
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

namespace {

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reading the three lists after another process changed them: their bytes
// decoded into records (recall then tokenizes what it read).
void BM_DecodeListsAtTheCaps(benchmark::State& state) {
  const Mind& mind = bench_mind().mind;
  const std::string memories = file_text(mind.memories_file());
  const std::string procedures = file_text(mind.procedures_file());
  const std::string journal = file_text(mind.journal_file());
  for (auto _ : state) {
    std::vector<Memory> m;
    std::vector<Procedure> p;
    std::vector<JournalEntry> j;
    std::vector<std::pair<std::size_t, std::size_t>> s1, s2, s3;
    bool ok = detail::decode_list(memories, m, s1) && detail::decode_list(procedures, p, s2) &&
              detail::decode_list(journal, j, s3);
    if (!ok || m.size() != 600) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_DecodeListsAtTheCaps)->Unit(benchmark::kMillisecond);

// Encoding every record of the three lists, as the first write after a
// list was read from disk does.
void BM_EncodeListsAtTheCaps(benchmark::State& state) {
  const Mind& mind = bench_mind().mind;
  const auto memories = read_list<Memory>(mind.memories_file());
  const auto procedures = read_list<Procedure>(mind.procedures_file());
  const auto journal = read_list<JournalEntry>(mind.journal_file());
  for (auto _ : state) {
    std::string out;
    bool ok = true;
    for (const auto& m : memories) ok = detail::encode_in_list(m, out) && ok;
    for (const auto& p : procedures) ok = detail::encode_in_list(p, out) && ok;
    for (const auto& j : journal) ok = detail::encode_in_list(j, out) && ok;
    if (!ok) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeListsAtTheCaps)->Unit(benchmark::kMillisecond);

}  // namespace
