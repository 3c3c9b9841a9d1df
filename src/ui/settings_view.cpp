// The settings answer: store what the settings screen sent, then say
// whether a model is usable with the settings as they now are.
#include <mutex>
#include <shared_mutex>

#include "core/utf8.h"
#include "model/chatgpt_auth.h"
#include "ui/views.h"

namespace velmor::ui {
namespace {

// Settings writes change .env and the process environment: two at once
// would interleave their read-modify-write of the file, and the C library
// does not allow reading the environment while it is being changed. Writes
// hold it exclusively; the server's own configuration loads share it.
std::shared_mutex g_settings_lock;

bool present(const std::optional<std::string>& value) {
  return value && !core::trim(*value).empty();
}

}  // namespace

Config request_config(const Config& fallback) {
  std::shared_lock lock(g_settings_lock);
  auto config = Config::from_env();
  return config ? *config : fallback;
}

Response settings_json(std::string_view body) {
  std::unique_lock lock(g_settings_lock);
  if (auto written = core::write_settings(body); !written)
    return fail(400, written.error().message());

  nlohmann::json answer = {{"ok", true},
                           {"path", (Config::home_dir() / ".env").string()},
                           {"xai", false},
                           {"quv", false},
                           {"llm", false}};
  if (auto config = Config::from_env(); config) {
    bool signed_in = model::ChatGptAuth::load().has_value();
    answer["xai"] = signed_in || present(config->openai_api_key) ||
                    present(config->anthropic_api_key) || present(config->xai_api_key);
    answer["quv"] = present(config->quv_api_key);
    answer["llm"] = present(config->llm_api_url);
  }
  return reply(200, answer);
}

}  // namespace velmor::ui
