// Recall and the journal lookup at the list caps: 600 memories, 200
// procedures of 10 steps (with recorded runs) and 200 journal entries, as a
// job calls them (the lists kept parsed while their files are unchanged),
// and the reading and writing of the lists' bytes themselves.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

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
    bool ok = detail::decode_list(memories, m) && detail::decode_list(procedures, p) &&
              detail::decode_list(journal, j);
    if (!ok || m.size() != 600) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_DecodeListsAtTheCaps)->Unit(benchmark::kMillisecond);

// The same bytes through nlohmann's SAX parser with a handler that keeps
// nothing: the least any reader built on it could cost, for comparison
// with the one above.
struct IgnoreAll : nlohmann::json_sax<nlohmann::json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

void BM_NlohmannSaxListsAtTheCaps(benchmark::State& state) {
  const Mind& mind = bench_mind().mind;
  const std::string texts[] = {file_text(mind.memories_file()), file_text(mind.procedures_file()),
                               file_text(mind.journal_file())};
  for (auto _ : state) {
    for (const auto& text : texts) {
      IgnoreAll ignore;
      if (!nlohmann::json::sax_parse(text, &ignore)) state.SkipWithError("parse failed");
    }
  }
}
BENCHMARK(BM_NlohmannSaxListsAtTheCaps)->Unit(benchmark::kMillisecond);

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
