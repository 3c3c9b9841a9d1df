// The status view: what works right now (memory folder, desktop helper,
// model, Node, the Chrome extension, the browser engine) and the settings
// the settings screen shows. No secret value ever leaves here.
#include <chrono>
#include <string>

#include "core/environment.h"
#include "core/http_client.h"
#include "core/process.h"
#include "core/utf8.h"
#include "model/chatgpt_auth.h"
#include "model/model.h"
#include "tools/bridge.h"
#include "tools/browser.h"
#include "ui/views.h"

namespace velmor::ui {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// `npx --version` normally answers in well under a second; a hung one must
// not hold the status answer for ever.
constexpr std::chrono::seconds kNodeProbeLimit{10};
// Used as both the connect limit and the whole-request limit of the desktop probe, so a helper
// that is down or hung holds up the status answer by about two seconds.
constexpr std::chrono::seconds kDesktopProbeLimit{2};

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Any HTTP status below 400 counts as answering. The body handler ignores each chunk, so only the
// status matters. A failed send or a status of 400 or more reads as false.
bool desktop_helper_answers(const std::string& base) {
  core::HttpRequest request;
  request.url = base + "/status";
  request.connect_timeout = kDesktopProbeLimit;
  request.timeout = kDesktopProbeLimit;
  auto response = core::http_send(request, [](std::string_view) { return true; });
  return response && response->status < 400;
}

// Node counts as working only when npx starts, ends within kNodeProbeLimit and exits successfully.
// A failure to start, a timeout or a failing exit all give false.
bool node_runs() {
  core::ProcessSpec spec;
  spec.program = "npx";
  spec.args = {"--version"};
  auto run = core::run_capture(spec, kNodeProbeLimit);
  return run && !run->timed_out && run->status.success();
}

// A value of only whitespace counts as absent: "  " gives false, just as no value does.
bool present(const std::optional<std::string>& value) {
  return value && !core::trim(*value).empty();
}

// The switch has no default, so the return after it covers a provider value outside the listed
// ones.
const std::string& model_of(model::Provider provider, const Config& config) {
  switch (provider) {
    case model::Provider::ChatGpt: return config.chatgpt_model;
    case model::Provider::OpenAi: return config.openai_model;
    case model::Provider::Xai: return config.xai_model;
    case model::Provider::Anthropic: return config.anthropic_model;
    case model::Provider::Compatible: return config.llm_model;
  }
  return config.llm_model;
}

// The error_code overload makes a missing or unreadable folder give false instead of throwing. A
// directory named manifest.json does not qualify.
bool has_regular_manifest(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / "manifest.json", ec);
}

// Any error opening or advancing the listing ends the search with false, even if a later entry
// would have matched. An entry whose type cannot be read is passed over. Any name that begins with
// "chromium" matches.
bool holds_chromium(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (!it->path().filename().string().starts_with("chromium")) continue;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) return true;
  }
  return false;
}

}  // namespace

// Candidates are tried in order and the first that qualifies wins. The bundle path is two levels
// above the executable: /A/Contents/MacOS/velmor gives /A/Contents/Resources/extension. The bare
// "extension" is resolved against the current working directory.
std::optional<fs::path> extension_folder() {
  std::vector<fs::path> candidates;
  if (auto exe = executable_path())
    candidates.push_back(exe->parent_path().parent_path() / "Resources" / "extension");
#ifdef VELMOR_SOURCE_ROOT
  candidates.push_back(fs::path(VELMOR_SOURCE_ROOT) / "extension");
#endif
  candidates.push_back("extension");
  for (const auto& folder : candidates)
    if (has_regular_manifest(folder)) return folder;
  return std::nullopt;
}

bool browser_engine_installed() {
  // PLAYWRIGHT_BROWSERS_PATH is skipped when it is empty or "0". Without HOME, it is the only
  // candidate.
  std::vector<fs::path> candidates;
  if (auto browsers = core::get_env("PLAYWRIGHT_BROWSERS_PATH"); browsers && !browsers->empty() && *browsers != "0")
    candidates.emplace_back(*browsers);
  if (auto home = core::get_env("HOME")) {
    candidates.push_back(fs::path(*home) / "Library" / "Caches" / "ms-playwright");
    candidates.push_back(fs::path(*home) / ".cache" / "ms-playwright");
  }
  for (const auto& folder : candidates)
    if (holds_chromium(folder)) return true;
  return false;
}

json status_json(const Config& config) {
  const fs::path home = Config::home_dir();

  std::error_code ec;
  // The memory folder is created on every status request. Its result is reported under the
  // "qdrant" key.
  fs::create_directories(home / "memory", ec);
  bool memory_ok = !ec && fs::is_directory(home / "memory", ec);

  std::string cua_url = without_trailing_slashes(config.cua_url);
  bool cua = desktop_helper_answers(cua_url);

  // The probes run one after another, so the answer takes their sum: up to two seconds for the
  // desktop helper plus up to ten for npx.
  auto provider = model::pick_provider(config);
  auto signin = model::ChatGptAuth::load();
  bool node = node_runs();
  auto bridge = tools::Bridge::global().state();
  auto ext = extension_folder();
  bool browser_ready = browser_engine_installed();
  std::string install = tools::browser_install_state();

  bool signed_in = model::ChatGptAuth::load().has_value();
  // A compatible endpoint alone does not make this true. It needs a ChatGPT sign-in or one of the
  // three keys, and it is reported as "xai".
  bool model_usable = signed_in || present(config.openai_api_key) ||
                      present(config.anthropic_api_key) || present(config.xai_api_key);

  // Only model names, URLs and the step limit appear here. Keys appear only as presence flags, and
  // the step limit is read from the environment directly, "" when unset.
  json values = {
      {"OPENAI_MODEL", config.openai_model},
      {"CHATGPT_MODEL", config.chatgpt_model},
      {"ANTHROPIC_MODEL", config.anthropic_model},
      {"XAI_MODEL", config.xai_model},
      {"LLM_API_URL", config.llm_api_url.value_or("")},
      {"LLM_MODEL", config.llm_model},
      {"CUA_URL", config.cua_url},
      {"VELMOR_SESSION_MAX_STEPS", core::get_env("VELMOR_SESSION_MAX_STEPS").value_or("")},
  };
  json keys = {
      {"chatgpt", signin.has_value()},
      {"chatgpt_email", signin && signin->email ? json(*signin->email) : json(nullptr)},
      {"openai", present(config.openai_api_key)},
      {"anthropic", present(config.anthropic_api_key)},
      {"xai", present(config.xai_api_key)},
      {"compatible", present(config.llm_api_url)},
  };
  // model and model_name are null when pick_provider finds no provider.
  return json{
      {"ok", true},
      {"qdrant", memory_ok},
      {"chrome",
       {{"connected", bridge.connected},
        {"version", bridge.version},
        {"pairing_code", bridge.pairing_code},
        {"queue", bridge.queue}}},
      {"ext_path", ext ? json(ext->string()) : json(nullptr)},
      {"browser_ready", browser_ready},
      {"browser_install", install},
      {"node", node},
      {"xai", model_usable},
      {"xai_model", config.xai_model},
      {"model", provider ? json(model::provider_label(*provider)) : json(nullptr)},
      {"model_name", provider ? json(model_of(*provider, config)) : json(nullptr)},
      {"provider_setting", config.model_provider},
      {"values", std::move(values)},
      {"keys", std::move(keys)},
      {"cua", cua},
      {"cua_url", cua_url},
      {"quv", present(config.quv_api_key)},
      {"llm", present(config.llm_api_url)},
      {"home", home.string()},
  };
}

}  // namespace velmor::ui
