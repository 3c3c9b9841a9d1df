// The immutable settings record, read from the environment after two .env
// files have filled its gaps, and the home directory every file lives under.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velmor::core {

// The OAuth client identifier used until a sign-in teaches another one.
inline constexpr std::string_view kDefaultOpenAiClientId = "velmor_signin_client";

// Where one setting came from: the variable read and its place, "the
// environment" or the path of the .env file that set it.
struct SettingSource {
  std::string variable;
  std::string place;
  bool operator==(const SettingSource&) const = default;
};

struct Config {
  std::string qdrant_url;
  std::optional<std::string> qdrant_api_key;
  std::string graph;
  std::string tenant;
  std::optional<std::string> quv_api_key;
  std::optional<std::string> quv_api_url;
  std::string quv_model;
  std::optional<std::string> llm_api_url;
  std::optional<std::string> llm_api_key;
  std::string llm_model;
  std::uint64_t llm_timeout_secs = 60;
  std::optional<std::string> xai_api_key;
  std::string xai_api_url;
  std::string xai_model;
  std::string cua_url;
  std::string model_provider;
  std::optional<std::string> openai_api_key;
  std::string openai_api_url;
  std::string openai_model;
  std::optional<std::string> anthropic_api_key;
  std::string anthropic_api_url;
  std::string anthropic_model;
  std::string chatgpt_model;
  std::string openai_client_id;
  // The source of each address and key that was set, by field name
  // ("llm_api_url"); a field left at its default has none.
  std::map<std::string, SettingSource> sources;

  // Loads the .env files (working directory upwards, then {home}/.env; they
  // only fill gaps), reads every field and validates. Fails (kind Config)
  // with "QDRANT_URL is empty", "VELMOR_GRAPH is empty", or "{variable}
  // has a control character" for an address or key holding one (a line
  // break there would become an extra header on a request).
  static Result<Config> from_env();
  // VELMOR_HOME exactly as set when not blank, else
  // $HOME/Library/Application Support/velmor. Not created here.
  static std::filesystem::path home_dir();
};

// The first of `names` that is set, valid UTF-8 and not blank, trimmed.
std::optional<std::string> first_nonempty(std::initializer_list<const char*> names);

// Decimal digits with an optional leading "+", no white space, no overflow.
std::optional<std::uint64_t> parse_timeout_secs(std::string_view text);

// Loads one .env file into the environment, setting only variables that are
// not already set as valid UTF-8. Stops quietly at the first unreadable line;
// a byte-order mark at the start is skipped.
void load_dotenv_file(const std::filesystem::path& path);
// Notes that `file` gave the variable `value` (the settings write-back
// does, as the loader itself does). Thread-safe.
void record_dotenv_origin(const std::string& name, const std::filesystem::path& file,
                          const std::string& value);
// The path of the .env file that gave the variable its current value, or
// "the environment". Thread-safe.
std::string setting_place(const std::string& name);
// True when the text holds an ASCII control character (CR, LF, tab, ...).
bool has_control_character(std::string_view text);

// The app's settings write-back: applies a JSON object of KEY: value strings
// to {home}/.env (rewritten whole, 0600) and to the process environment.
// Errors are kind Config with the texts the settings screen shows.
Result<void> write_settings(std::string_view request_body);

}  // namespace velmor::core

namespace velmor {
using core::Config;
}
