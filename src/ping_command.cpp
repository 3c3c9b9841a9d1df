// `velmor ping`: one pass over every service a job depends on.
#include <fmt/format.h>

#include <chrono>

#include "commands.h"
#include "core/console.h"
#include "core/http_client.h"
#include "core/process.h"
#include "ledger/ledger.h"
#include "mind/mind.h"
#include "model/model.h"
#include "tools/browser.h"

namespace velmor::commands {

namespace {

using namespace std::chrono_literals;

// A helper program that starts but never finishes still counts as started;
// this only bounds how long ping waits for it.
constexpr auto kHelperWait = 20s;
constexpr auto kDesktopWait = 2s;

std::string_view state(bool ok) { return ok ? "ok" : "--"; }

std::string model_line(const Config& config) {
  auto client = model::ModelClient::from_config(config);
  if (!client) return fmt::format("model      --   {}\n", client.error().long_form());
  if (auto ready = client->ready(); !ready)
    return fmt::format("model      --   {}\n", ready.error().long_form());
  return fmt::format("model      ok   {} · {}\n", model::provider_label(client->provider()), client->model());
}

// Names what a job would start: an installed copy with node, else npx.
std::string browser_line() {
  tools::BrowserServerChoice choice = tools::browser_server_choice();
  core::ProcessSpec spec;
  spec.program = choice.program;
  spec.args = {"--version"};
  bool started = core::run_capture(spec, kHelperWait).has_value();
  if (!choice.installed_at)
    return fmt::format("browser    {}   Playwright MCP via npx\n", state(started));
  std::string version = choice.version ? " " + *choice.version : "";
  return fmt::format("browser    {}   Playwright MCP{} with node ({})\n", state(started), version,
                     choice.installed_at->string());
}

std::string desktop_line(const Config& config) {
  std::string base = config.cua_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  core::HttpRequest request;
  request.url = base + "/status";
  request.connect_timeout = kDesktopWait;
  request.timeout = kDesktopWait;
  auto answer = core::http_send(request);
  bool ok = answer && answer->status >= 200 && answer->status < 300;
  return fmt::format("desktop    {}   Cua computer server at {}\n", state(ok), config.cua_url);
}

std::string qdrant_line(const Config& config) {
  auto store = ledger::GraphStore::connect(config);
  if (!store) return fmt::format("qdrant     --   {}\n", store.error().long_form());
  return fmt::format("qdrant     ok   {} (collection {}, tenant {})\n", config.qdrant_url, store->graph(),
                     store->tenant());
}

std::string memory_line() {
  mind::Mind mind = mind::Mind::open_default();
  auto procedures = mind::read_list<mind::Procedure>(mind.procedures_file());
  return fmt::format("memory     ok   {} memories, {} procedures in {}\n", mind.memories().size(),
                     procedures.size(), mind.dir().string());
}

}  // namespace

Result<void> ping(const Config& config) {
  // Each line goes out as soon as its check is done, so a slow service
  // shows which one it is.
  core::print_out(model_line(config));
  core::print_out(browser_line());
  core::print_out(desktop_line(config));
  core::print_out(qdrant_line(config));
  core::print_out(memory_line());
  return {};
}

}  // namespace velmor::commands
