// Page reading on the largest inputs it meets: a 256 KiB snapshot (the most
// read_snapshot reads, and the size a long page's inline snapshot reaches)
// and a page whose visible text fills the 60,000 characters the page script
// returns. Each runs once per browser action; the budget is 2 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/page_reading.h"

namespace {

namespace fs = std::filesystem;
using namespace velmor::tools;

// Generation stops once the text is within 200 bytes of this size, and every generated line is
// shorter than that, so the snapshot ends just under 256 KiB.
constexpr std::size_t kSnapshotBytes = 256 * 1024;
constexpr const char* kFocus = "find the cheapest flight from Oslo to Boston on Friday";

// Four of these words hold multi-byte UTF-8 letters, so the generated text has characters that are
// wider than one byte, which make_page's character count depends on.
const std::vector<std::string> kWords = {
    "flight", "Boston",  "Oslo",    "hotel",   "cheapest", "window",   "aisle",  "seat",
    "train",  "booking", "Größe",   "Zürich",  "calendar", "meeting",  "fare",   "return",
    "search", "results", "filter",  "price",   "date",     "Friday",   "review", "rating",
    "stars",  "station", "ticket",  "weekend", "luggage",  "économie", "départ", "arrival"};

// Joins `n` uniformly drawn words with single spaces (n = 0 gives an empty string); `rng` is taken
// by reference so successive calls continue one seeded sequence.
std::string words(std::mt19937& rng, int n) {
  std::uniform_int_distribution<std::size_t> pick(0, kWords.size() - 1);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += kWords[pick(rng)];
  }
  return out;
}

// An accessibility tree like the browser server's: mostly links and text,
// a control every so often, nested a few levels deep.
std::string make_snapshot(std::size_t bytes) {
  // A fixed seed makes every run build the same snapshot, so timings from different runs compare.
  std::mt19937 rng(7);
  std::string out = "- Page URL: https://travel.test/search?q=oslo-boston\n- Page Title: Flights\n";
  out += "- generic [ref=e1]:\n";
  const char* roles[] = {"link", "text:", "link", "listitem", "link", "button", "text:", "combobox"};
  // The root line above uses e1, so refs continue from e2; the loop stops 200 bytes short of
  // `bytes` so the last appended line cannot cross it.
  for (int i = 2; out.size() < bytes - 200; ++i) {
    // Indent cycles through 2, 4, 6 and 8 spaces; i = 2 gives 6 spaces.
    std::string indent(2 + 2 * static_cast<std::size_t>(i % 4), ' ');
    // Roles repeat every eight lines, two of them text lines; i = 3 gives "listitem".
    std::string role = roles[i % 8];
    // Text lines carry eight words and no ref; every other role gets a quoted four-word name and
    // ref e{i}.
    std::string line = role == "text:" ? fmt::format("{}- text: {}\n", indent, words(rng, 8))
                                       : fmt::format("{}- {} \"{}\" [ref=e{}]\n", indent, role,
                                                     words(rng, 4), i);
    out += line;
  }
  return out;
}

std::string make_page(std::size_t chars) {
  std::mt19937 rng(11);
  std::string text;
  std::size_t count = 0;
  while (count < chars) {
    std::string line = words(rng, 14) + "\n";
    std::size_t n = 0;
    // Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "Größe" is 7 bytes but
    // adds 5.
    for (unsigned char c : line) n += (c & 0xC0) != 0x80;
    // A line that would overshoot is dropped, and the dots below, one byte and one character each,
    // make the text exactly `chars` characters.
    if (count + n > chars) break;
    text += line;
    count += n;
  }
  text.append(chars - count, '.');
  nlohmann::json page = {{"title", "Flights"}, {"url", "https://travel.test/"}, {"text", text}};
  // The page object is dumped to a string and that string is encoded as JSON again, so the text
  // arrives escaped twice inside the result section.
  return "### Result\n" + nlohmann::json(page.dump()).dump() +
         "\n\n### Ran Playwright code\n```js\nawait page.evaluate('() => 1');\n```\n";
}

// A run directory holding the snapshot as a file, as the server leaves it.
struct RunDir {
  RunDir() {
    std::string templ = (fs::temp_directory_path() / "velmor-bench-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in the writable buffer in place and returns it as the new
    // directory's name.
    path = mkdtemp(templ.data());
    // `snapshot` is already built here, because default member initializers run before the
    // constructor body.
    std::ofstream(path / "page-1.yml") << snapshot;
    for (int i = 0; i < 20; ++i) std::ofstream(path / fmt::format("old-{}.yml", i)) << "- text: old\n";
  }
  // Runs at program exit for the static instance in run_dir, removing every file written above.
  ~RunDir() { fs::remove_all(path); }
  std::string snapshot = make_snapshot(kSnapshotBytes);
  fs::path path;
};

RunDir& run_dir() {
  // A function-local static: built on first use, once, and shared by every benchmark in this file.
  static RunDir dir;
  return dir;
}

void BM_FocusSnapshot(benchmark::State& state) {
  const auto& snapshot = run_dir().snapshot;
  for (auto _ : state) benchmark::DoNotOptimize(focus_snapshot(snapshot, kFocus));
  // Throughput is iterations times the snapshot size; for example, 1,000 iterations over 262,000
  // bytes report 262 MB processed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * snapshot.size()));
}
BENCHMARK(BM_FocusSnapshot)->Unit(benchmark::kMillisecond);

// What an action's answer becomes: focusing with the best-ranked runs of
// lines kept, then the cut to one message.
void BM_SnapshotObservation(benchmark::State& state) {
  const auto& snapshot = run_dir().snapshot;
  for (auto _ : state) benchmark::DoNotOptimize(snapshot_observation(snapshot, kFocus));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * snapshot.size()));
}
BENCHMARK(BM_SnapshotObservation)->Unit(benchmark::kMillisecond);

void BM_InlineSnapshotsLinkedFile(benchmark::State& state) {
  auto& dir = run_dir();
  // The answer only links the snapshot by its absolute path, so inline_snapshots has to read the
  // file from disk.
  std::string answer = "### Page\n- Page URL: https://travel.test/\n### Snapshot\n- [Snapshot](" +
                       (dir.path / "page-1.yml").string() + ")\n";
  for (auto _ : state) benchmark::DoNotOptimize(inline_snapshots(answer, dir.path));
}
BENCHMARK(BM_InlineSnapshotsLinkedFile)->Unit(benchmark::kMillisecond);

void BM_InlineSnapshotsInlineYaml(benchmark::State& state) {
  auto& dir = run_dir();
  std::string answer = "### Page\n- Page URL: https://travel.test/\n### Snapshot\n```yaml\n" +
                       dir.snapshot + "```\n";
  for (auto _ : state) benchmark::DoNotOptimize(inline_snapshots(answer, dir.path));
}
BENCHMARK(BM_InlineSnapshotsInlineYaml)->Unit(benchmark::kMillisecond);

void BM_InlineSnapshotsNewestFile(benchmark::State& state) {
  auto& dir = run_dir();
  // This answer holds neither a link nor a yaml block.
  std::string answer = "### Snapshot\nThe snapshot was saved to a file.";
  for (auto _ : state) benchmark::DoNotOptimize(inline_snapshots(answer, dir.path));
}
BENCHMARK(BM_InlineSnapshotsNewestFile)->Unit(benchmark::kMillisecond);

void BM_PageTextWindow(benchmark::State& state) {
  // The page is built once outside the timed loop, so only page_text_result is measured.
  auto raw = make_page(60000);
  nlohmann::json args = {{"start", state.range(0)}};
  for (auto _ : state) benchmark::DoNotOptimize(page_text_result(raw, args, kFocus));
}
// Start 0 reads from the beginning of the 60,000 characters, and start 48,000 reads near their
// end.
BENCHMARK(BM_PageTextWindow)->Arg(0)->Arg(48000)->Unit(benchmark::kMillisecond);

void BM_PageTextFocused(benchmark::State& state) {
  auto raw = make_page(60000);
  nlohmann::json args = {{"query", "cheapest flight Boston Friday"}};
  for (auto _ : state) benchmark::DoNotOptimize(page_text_result(raw, args, ""));
}
BENCHMARK(BM_PageTextFocused)->Unit(benchmark::kMillisecond);

}  // namespace
