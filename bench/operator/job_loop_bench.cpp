// The job loop's own cost per step: a model and a browser that answer at
// once, so what is left is building the turn's messages and token split,
// parsing the reply, the guards, the observation and the step log. The
// mind holds 600 memories and 200 procedures, as a long-used home does; the
// job's recall, site notes and mark-used run once per job and are in the
// one-step figure. The budget is 1 ms per step.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "bench/support/bench_mind.h"
#include "operator/operator.h"

namespace {

using namespace velmor;
using namespace velmor::op;

// A page snapshot of about 6,000 characters, as a shop's results page gives.
std::string snapshot_text() {
  std::string text =
      "### Page\n- Page URL: https://site3.example.com/results\n- Page Title: Results\n"
      "### Snapshot\n```yaml\n";
  for (int i = 0; i < 80; ++i)
    text +=
        fmt::format("- listitem [ref=e{}]: Flight {} Boston to Oslo, fare {} dollars, aisle seat\n",
                    i, i, 120 + i);
  return text + "```\n";
}

// Answers every turn at once with the next click of a long job.
class InstantModel final : public model::ChatModel {
 public:
  Result<model::ChatReply> chat(const std::string&,
                                const std::vector<model::Message>& messages) override {
    ++turn_;
    return model::ChatReply{
        fmt::format(
            R"({{"thought":"Result {} looks cheaper, open it","progress":"done: {} results seen\nleft: compare fares","tool":"browser_click","arguments":{{"element":"Flight {}","ref":"e{}"}},"irreversible":false,"answer":""}})",
            turn_, turn_, turn_ % 80, turn_ % 80),
        model::TokenUse{messages.size() * 1000, 0, 60, false}};
  }

 private:
  int turn_ = 0;
};

class InstantBrowser final : public tools::BrowserTool {
 public:
  explicit InstantBrowser(const std::string& page) : page_(page) {}
  Result<tools::ToolResult> call(const tools::ToolCall&) override {
    started_ = true;
    return tools::ToolResult{page_, "https://site3.example.com/results", std::nullopt};
  }
  void close() override { started_ = false; }
  void set_focus(std::string focus) override { focus_ = std::move(focus); }
  bool started() const override { return started_; }

 private:
  const std::string& page_;
  std::string focus_;
  bool started_ = false;
};

class InstantBrowsers final : public BrowserSource {
 public:
  std::unique_ptr<tools::BrowserTool> fresh() override {
    return std::make_unique<InstantBrowser>(page_);
  }
  std::optional<tools::ParkedBrowser> take_parked(const std::string&) override {
    return std::nullopt;
  }
  void park(const std::string&, std::unique_ptr<tools::BrowserTool>,
            std::optional<std::string>) override {}
  void drop_parked(const std::string&) override {}
  bool bridge_connected() override { return false; }

 private:
  std::string page_ = snapshot_text();
};

class NoCoding final : public CodingRuns {
 public:
  Result<code::CoderResult> delegate_run(const code::Coder&, const code::Repo&, const std::string&,
                                         Observer&) override {
    return fail(Error::other("no coding here"));
  }
  Result<code::CoderResult> native_run(const code::Repo&, const std::string&, Observer&,
                                       SideUsage&) override {
    return fail(Error::other("no coding here"));
  }
  Result<std::string> inspect(const code::Repo&, const std::string&, Observer&) override {
    return fail(Error::other("no coding here"));
  }
  Result<std::string> ship(const std::string&, const std::string&, const std::string&) override {
    return fail(Error::other("no coding here"));
  }
};

class NoPlugins final : public PluginTools {
 public:
  std::vector<PluginToolInfo> list() override { return {}; }
  Result<nlohmann::json> describe(const std::string&) override {
    return fail(Error::other("none"));
  }
  bool is_gated(const std::string&) override { return false; }
  Result<std::string> call(const std::string&, const nlohmann::json&) override {
    return fail(Error::other("none"));
  }
};

class NoSleep final : public Sleeper {
 public:
  void sleep(std::chrono::milliseconds) override {}
};

Seams instant_seams() {
  auto chat = std::make_shared<InstantModel>();
  Seams seams;
  seams.model = chat;
  seams.price = [](model::ContextLength) { return model::PriceRow{1.0, 0.1, 10.0}; };
  seams.set_cache_key = [](std::optional<std::string>) {};
  seams.browsers = std::make_shared<InstantBrowsers>();
  seams.desktop = [] { return std::unique_ptr<tools::DesktopTool>(); };
  seams.coding = std::make_shared<NoCoding>();
  seams.plugins = std::make_shared<NoPlugins>();
  seams.sleeper = std::make_shared<NoSleep>();
  return seams;
}

// One job of range(0) steps, ended by its step limit so that nothing is
// reflected on; the counter reads as time per step.
void BM_JobSteps(benchmark::State& state) {
  ::setenv("VELMOR_HOME", bench::bench_mind().dir.c_str(), 1);
  const auto steps = static_cast<std::uint64_t>(state.range(0));
  RunOptions options;
  options.max_steps = steps;
  options.budget_usd = 1000.0;  // the spend cap is checked on every step
  for (auto _ : state) {
    Operator op(Config{}, std::make_shared<Quiet>(), instant_seams());
    auto report =
        op.run_task("Find the cheapest flight from Boston to Oslo next weekend with an aisle seat",
                    "", options, std::nullopt);
    if (report.steps != steps) state.SkipWithError("the job did not run every step");
    benchmark::DoNotOptimize(report);
  }
  state.counters["per_step"] =
      benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_JobSteps)->Arg(1)->Arg(40)->Unit(benchmark::kMillisecond);

}  // namespace
