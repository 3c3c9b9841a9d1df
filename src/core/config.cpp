/*
 * Reads the settings from the environment once both .env files have filled its gaps. The first
 * variable of each group that is set and not blank wins. The source of each address and key is
 * recorded in `sources`, each key found is passed to register_secret, and the result is rejected
 * if QDRANT_URL or VELMOR_GRAPH is empty or any sourced variable holds a control character.
 */
#include "core/config.h"

#include <filesystem>

#include "core/environment.h"
#include "core/redaction.h"
#include "core/utf8.h"

namespace velmor::core {
namespace {

std::string or_default(std::optional<std::string> v, std::string_view fallback) {
  return v ? std::move(*v) : std::string(fallback);
}

// The three settings taken exactly as set, without trimming.
std::string as_is(const char* name, std::string_view fallback) {
  return or_default(get_env(name), fallback);
}

// LLM_TIMEOUT_SECS shadows QUV_TIMEOUT_SECS even when it does not parse: with
// LLM_TIMEOUT_SECS="abc" and QUV_TIMEOUT_SECS="30" the result is 60, not 30.
std::uint64_t read_timeout() {
  std::optional<std::string> text = get_env("LLM_TIMEOUT_SECS");
  if (!text) text = get_env("QUV_TIMEOUT_SECS");
  if (!text) return 60;
  return parse_timeout_secs(*text).value_or(60);
}

// The working directory's .env or, failing that, the nearest parent's.
void load_nearest_dotenv() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return;
  while (true) {
    auto candidate = dir / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) {
      load_dotenv_file(candidate);
      return;
    }
    // At the filesystem root the parent is the directory itself, which ends the walk.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return;
    dir = dir.parent_path();
  }
}

}  // namespace

// Values that are only white space count as unset, and the next name is tried.
std::optional<std::string> first_nonempty(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto v = get_env(name);
    if (!v) continue;
    auto t = trim(*v);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

// A lone "+" and an empty text both give nullopt, while "+30" gives 30.
std::optional<std::uint64_t> parse_timeout_secs(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Checking before multiplying keeps value*10+digit within 64 bits, so "18446744073709551616"
    // is refused rather than wrapped.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// DEL (0x7F) counts, but bytes of 0x80 and above do not, so UTF-8 text passes.
bool has_control_character(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

std::filesystem::path Config::home_dir() {
  // VELMOR_HOME is returned untrimmed. Without HOME the path is relative to the working directory.
  if (auto home = get_env("VELMOR_HOME"); home && !trim(*home).empty()) return *home;
  std::string base = get_env("HOME").value_or(".");
  return std::filesystem::path(base) / "Library" / "Application Support" / "velmor";
}

Result<Config> Config::from_env() {
  // The loader never replaces a variable that is already set, so the nearest .env beats the home
  // .env, and both yield to the real environment.
  load_nearest_dotenv();
  load_dotenv_file(home_dir() / ".env");

  Config c;
  // The first of `names` set and not blank, trimmed, with its source noted
  // under `field`.
  auto sourced = [&](const char* field,
                     std::initializer_list<const char*> names) -> std::optional<std::string> {
    for (const char* name : names) {
      auto v = get_env(name);
      if (!v || trim(*v).empty()) continue;
      c.sources[field] = SettingSource{name, setting_place(name)};
      return std::string(trim(*v));
    }
    return std::nullopt;
  };
  c.qdrant_url = as_is("QDRANT_URL", "http://127.0.0.1:6333");
  // QDRANT_URL is noted as soon as it is set, even when blank; the emptiness check below then
  // rejects it.
  if (get_env("QDRANT_URL")) c.sources["qdrant_url"] = {"QDRANT_URL", setting_place("QDRANT_URL")};
  c.qdrant_api_key = sourced("qdrant_api_key", {"QDRANT_API_KEY"});
  c.graph = as_is("VELMOR_GRAPH", "thinkweave");
  c.tenant = as_is("VELMOR_TENANT", "default");
  c.quv_api_key = sourced("quv_api_key", {"QUV_API_KEY"});
  c.quv_api_url = sourced("quv_api_url", {"QUV_API_URL"});
  c.quv_model = or_default(first_nonempty({"QUV_MODEL"}), "quv-latest");
  c.llm_api_url = sourced("llm_api_url", {"LLM_API_URL", "OPENAI_BASE_URL", "LLM_API_BASE"});
  c.llm_api_key = sourced("llm_api_key", {"LLM_API_KEY", "OPENAI_API_KEY"});
  c.llm_model = or_default(first_nonempty({"LLM_MODEL", "OPENAI_MODEL"}), "local-heuristic");
  c.llm_timeout_secs = read_timeout();
  c.xai_api_key = sourced("xai_api_key", {"XAI_API_KEY"});
  c.xai_api_url = or_default(sourced("xai_api_url", {"XAI_API_URL"}), "https://api.x.ai/v1");
  c.xai_model = or_default(first_nonempty({"XAI_MODEL"}), "grok-4.7");
  c.cua_url = or_default(sourced("cua_url", {"CUA_URL"}), "http://127.0.0.1:8000");
  c.model_provider = to_lower(or_default(first_nonempty({"MODEL_PROVIDER"}), "auto"));
  c.openai_api_key = sourced("openai_api_key", {"OPENAI_API_KEY"});
  c.openai_api_url =
      or_default(sourced("openai_api_url", {"OPENAI_API_URL"}), "https://api.openai.com/v1");
  c.openai_model = or_default(first_nonempty({"OPENAI_MODEL"}), "gpt-5.5");
  c.anthropic_api_key = sourced("anthropic_api_key", {"ANTHROPIC_API_KEY"});
  c.anthropic_api_url = or_default(sourced("anthropic_api_url", {"ANTHROPIC_API_URL"}),
                                   "https://api.anthropic.com/v1");
  c.anthropic_model = or_default(first_nonempty({"ANTHROPIC_MODEL"}), "claude-sonnet-5-5");
  c.chatgpt_model = or_default(first_nonempty({"CHATGPT_MODEL"}), "gpt-5.5");
  c.openai_client_id = or_default(sourced("openai_client_id", {"OPENAI_CLIENT_ID"}),
                                  kDefaultOpenAiClientId);

  for (const auto* key : {&c.qdrant_api_key, &c.quv_api_key, &c.llm_api_key, &c.xai_api_key,
                          &c.openai_api_key, &c.anthropic_api_key})
    if (*key) register_secret(**key);
  for (const char* name : {"VELMOR_UI_TOKEN", "VELMOR_PAIRING_CODE"})
    if (auto value = get_env(name)) register_secret(*value);

  // Addresses and keys go into request lines and headers as they are.
  for (const auto& [field, source] : c.sources) {
    auto value = get_env(source.variable);
    if (value && has_control_character(field == "qdrant_url" ? *value : trim(*value)))
      return fail(Error::config(source.variable + " has a control character"));
  }
  // A URL of only spaces fails here, while VELMOR_GRAPH is refused only when truly empty.
  if (trim(c.qdrant_url).empty()) return fail(Error::config("QDRANT_URL is empty"));
  if (c.graph.empty()) return fail(Error::config("VELMOR_GRAPH is empty"));
  return c;
}

}  // namespace velmor::core
