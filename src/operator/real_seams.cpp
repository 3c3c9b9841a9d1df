// The real side of every seam of the job loop.
#include <thread>

#include "model/model.h"
#include "operator/seams.h"
#include "plugins/plugins.h"
#include "tools/bridge.h"
#include "tools/browser.h"
#include "tools/desktop.h"

namespace velmor::op {

namespace {

// Forwards to the tools' parking functions, keyed by the caller's key (the session id in JobRun);
// fresh makes a new tools::Browser on every call.
class RealBrowsers final : public BrowserSource {
 public:
  std::unique_ptr<tools::BrowserTool> fresh() override { return std::make_unique<tools::Browser>(); }
  std::optional<tools::ParkedBrowser> take_parked(const std::string& key) override {
    return tools::take_parked_browser(key);
  }
  void park(const std::string& key, std::unique_ptr<tools::BrowserTool> browser,
            std::optional<std::string> url) override {
    tools::park_browser(key, std::move(browser), std::move(url));
  }
  void drop_parked(const std::string& key) override { tools::drop_parked_browser(key); }
  bool bridge_connected() override { return tools::Bridge::global().connected(); }
};

// The process-wide plugin registry: its tools, started as a job needs them.
class RealPlugins final : public PluginTools {
 public:
  // Copies each job tool into a PluginToolInfo, moving its full name and description and copying
  // whether it is irreversible.
  std::vector<PluginToolInfo> list() override {
    std::vector<PluginToolInfo> out;
    for (auto& t : plugins::Plugins::global().job_tools())
      out.push_back({std::move(t.full_name), std::move(t.description), t.irreversible});
    return out;
  }
  Result<nlohmann::json> describe(const std::string& tool) override {
    return plugins::Plugins::global().describe(tool);
  }
  bool is_gated(const std::string& tool) override { return plugins::Plugins::global().is_gated(tool); }
  Result<std::string> call(const std::string& tool, const nlohmann::json& arguments) override {
    return plugins::Plugins::global().call(tool, arguments);
  }
};

// Blocks the calling thread; ask_model's pauses between retries go through this seam.
class RealSleeper final : public Sleeper {
 public:
  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

// One ModelClient is shared by the model seam, the price and cache-key lambdas and the coding
// runs. An error from ModelClient::from_config is returned through VELMOR_TRY before any seam is
// built. The desktop seam is a factory that copies cua_url and builds a new tools::Desktop on
// every call.
Result<Seams> real_seams(const Config& config) {
  auto client = std::make_shared<model::ModelClient>(VELMOR_TRY(model::ModelClient::from_config(config)));
  Seams seams;
  seams.model = client;
  seams.price = [client](model::ContextLength context) { return client->price(context); };
  seams.set_cache_key = [client](std::optional<std::string> key) { client->set_prompt_cache_key(std::move(key)); };
  seams.browsers = std::make_shared<RealBrowsers>();
  seams.desktop = [url = config.cua_url] { return std::make_unique<tools::Desktop>(url); };
  seams.coding = real_coding_runs(client);
  seams.plugins = std::make_shared<RealPlugins>();
  seams.sleeper = std::make_shared<RealSleeper>();
  return seams;
}

}  // namespace velmor::op
