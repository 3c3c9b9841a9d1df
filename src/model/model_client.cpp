/*
 * Builds a ModelClient for the provider that Config selects and sends each chat call as one HTTP
 * POST in that provider's wire format. from_config picks the provider and requires its key or
 * address. It also refuses to send a key or the ChatGPT sign-in to an address set somewhere other
 * than where the source rules allow. chat then reads the sign-in or key, builds the body, posts it
 * and hands the answer to the matching wire parser. The prompt cache key is the only state that
 * chat calls share across threads.
 */
#include <algorithm>
#include <mutex>

#include "core/environment.h"
#include "core/redaction.h"
#include "core/utf8.h"
#include "model/model.h"
#include "model/wire.h"

namespace velmor::model {
namespace {

using namespace std::chrono_literals;
using wire::json;

constexpr std::chrono::seconds kConnectTimeout = 15s;
// Lower bound for the request timeout: a configured llm_timeout_secs of 60 still gives 180
// seconds.
constexpr std::uint64_t kShortestRequestSecs = 180;
// Far beyond any real call, and small enough that the milliseconds handed
// to libcurl cannot overflow.
constexpr std::uint64_t kLongestRequestSecs = 10ull * 365 * 24 * 3600;

constexpr std::string_view kOpenAiApiUrl = "https://api.openai.com/v1";

// A whitespace-only value counts as unset; a present value is returned trimmed.
std::optional<std::string> trimmed_key(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string t(core::trim(*value));
  if (t.empty()) return std::nullopt;
  return t;
}

Error unset(std::string_view variable) { return Error::config(std::string(variable) + " is unset"); }

std::string without_trailing_slashes(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

std::string home_env() { return (Config::home_dir() / ".env").string(); }

// The environment and the home's own .env are both the person's; any other
// .env is a project's, which anyone can put there.
bool persons_own(const std::string& place) {
  return place == "the environment" || place == home_env();
}

// The sign-in's tokens belong to the person's home: an address for them
// may come from the environment or the home's own .env, never from a .env
// file of whatever project velmor runs in.
Result<std::string> chatgpt_base_url() {
  // A blank value falls back to the default; any other value must have no control character and
  // must come from the person's own place.
  auto url = core::get_env("VELMOR_CHATGPT_API_URL");
  if (!url || core::trim(*url).empty()) return std::string(kOpenAiApiUrl);
  if (core::has_control_character(*url))
    return fail(Error::config("VELMOR_CHATGPT_API_URL has a control character"));
  std::string place = core::setting_place("VELMOR_CHATGPT_API_URL");
  if (!persons_own(place))
    return fail(Error::config("VELMOR_CHATGPT_API_URL comes from " + place +
                              ", but the ChatGPT sign-in belongs to " + home_env() +
                              " or the environment: the sign-in is not sent there"));
  return *url;
}

// A key is sent to an address the person set (in the environment or the
// home's .env, whichever of the two each came from), or to one from the
// same project .env as the key: a .env file in a project velmor runs inside
// must not redirect the person's key (and task) to a server of the
// project's choosing.
Result<void> key_may_go_there(const Config& config, const std::string& url_field,
                        const std::string& key_field) {
  // A check happens only when both fields have a recorded source; the pair then passes if the
  // address is the person's own or comes from the same place as the key. An address and key from
  // one project .env pass, while an address from a project .env with a key from the environment
  // fails.
  auto url = config.sources.find(url_field);
  auto key = config.sources.find(key_field);
  if (url == config.sources.end() || key == config.sources.end()) return {};
  if (persons_own(url->second.place) || url->second.place == key->second.place) return {};
  return fail(Error::config(url->second.variable + " comes from " + url->second.place + " but " +
                            key->second.variable + " from " + key->second.place +
                            ": a key is sent only to an address set in the same place"));
}

// The file is read again on every call, so a sign-in saved or forgotten in the meantime is seen by
// the next check.
Result<ChatGptAuth> stored_sign_in() {
  auto stored = ChatGptAuth::load();
  if (!stored)
    return fail(
        Error::config("not signed in with ChatGPT. Open Settings and choose Continue with ChatGPT."));
  return *stored;
}

}  // namespace

// Held behind a unique_ptr so that ModelClient stays movable although std::mutex is not.
struct ModelClient::CacheKey {
  mutable std::mutex mutex;
  std::optional<std::string> value;
};

// The request timeout is llm_timeout_secs held between 180 seconds and about ten years; a key,
// when present, is registered as a secret as soon as the client holds it.
ModelClient::ModelClient(Provider provider, std::string base_url, std::string model,
                         std::optional<std::string> api_key, const Config& config)
    : provider_(provider),
      base_url_(without_trailing_slashes(std::move(base_url))),
      model_(std::move(model)),
      api_key_(std::move(api_key)),
      config_(config),
      connect_timeout_(kConnectTimeout),
      request_timeout_(std::chrono::seconds(
          std::clamp(config.llm_timeout_secs, kShortestRequestSecs, kLongestRequestSecs))),
      cache_key_(std::make_unique<CacheKey>()) {
  if (api_key_) core::register_secret(*api_key_);
}

// Defaulted here, where CacheKey is a complete type, because unique_ptr needs the full type to
// destroy it.
ModelClient::ModelClient(ModelClient&&) noexcept = default;
ModelClient& ModelClient::operator=(ModelClient&&) noexcept = default;
ModelClient::~ModelClient() = default;

Result<ModelClient> ModelClient::from_config(const Config& config) {
  Provider provider = VELMOR_TRY(pick_provider(config));
  // The providers whose key is required.
  auto keyed = [&](const std::optional<std::string>& key, std::string_view variable,
                   const std::string& url, const std::string& model,
                   const std::string& field) -> Result<ModelClient> {
    // A key-requiring provider fails as unset when its key is missing or blank, and its address
    // and key sources must pass key_may_go_there: field "openai" checks openai_api_url against
    // openai_api_key.
    auto trimmed = trimmed_key(key);
    if (!trimmed) return fail(unset(variable));
    VELMOR_TRY(key_may_go_there(config, field + "_api_url", field + "_api_key"));
    return ModelClient(provider, url, model, trimmed, config);
  };
  switch (provider) {
    case Provider::ChatGpt:
      // ChatGPT takes no key here; only its address is checked now, and its sign-in is read on
      // each chat call.
      return ModelClient(provider, VELMOR_TRY(chatgpt_base_url()), config.chatgpt_model,
                         std::nullopt, config);
    case Provider::OpenAi:
      return keyed(config.openai_api_key, "OPENAI_API_KEY", config.openai_api_url,
                   config.openai_model, "openai");
    case Provider::Xai:
      return keyed(config.xai_api_key, "XAI_API_KEY", config.xai_api_url, config.xai_model, "xai");
    case Provider::Anthropic:
      return keyed(config.anthropic_api_key, "ANTHROPIC_API_KEY", config.anthropic_api_url,
                   config.anthropic_model, "anthropic");
    case Provider::Compatible: {
      auto url = trimmed_key(config.llm_api_url);
      if (!url) return fail(unset("LLM_API_URL"));
      // A compatible endpoint may run without a key, and the source check applies only when a key
      // is given.
      auto key = trimmed_key(config.llm_api_key);
      if (key) VELMOR_TRY(key_may_go_there(config, "llm_api_url", "llm_api_key"));
      return ModelClient(provider, *url, config.llm_model, key, config);
    }
  }
  return fail(Error::config("unknown provider"));
}

void ModelClient::set_prompt_cache_key(std::optional<std::string> key) {
  std::lock_guard lock(cache_key_->mutex);
  cache_key_->value = std::move(key);
}

std::optional<std::string> ModelClient::prompt_cache_key() const {
  std::lock_guard lock(cache_key_->mutex);
  return cache_key_->value;
}

PriceRow ModelClient::price(ContextLength context) const {
  return price_per_million(provider_, model_, context);
}

// Only ChatGPT has something left to check; the keyed providers were already checked in
// from_config.
Result<void> ModelClient::ready() const {
  if (provider_ == Provider::ChatGpt) VELMOR_TRY(stored_sign_in());
  return {};
}

Result<ChatReply> ModelClient::chat(const std::string& system, const std::vector<Message>& messages) {
  core::HttpRequest request;
  request.method = "POST";
  request.connect_timeout = connect_timeout_;
  request.timeout = request_timeout_;
  request.headers.emplace_back("Content-Type", "application/json");

  std::optional<std::string> bearer;
  if (provider_ == Provider::ChatGpt) {
    // Each ChatGPT call reads the stored sign-in. When it expires within kRefreshMarginSecs, the
    // sign-in is refreshed and saved before its access token is used.
    ChatGptAuth stored = VELMOR_TRY(stored_sign_in());
    bearer = VELMOR_TRY(oauth::fresh_auth(stored, config_)).access_token;
  } else if (provider_ != Provider::Anthropic) {
    bearer = api_key_;
  }
  if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);

  json body;
  switch (provider_) {
    case Provider::ChatGpt:
    case Provider::OpenAi:
    case Provider::Xai:
      request.url = base_url_ + "/responses";
      body = wire::responses_body(provider_, model_, system, messages, prompt_cache_key());
      break;
    case Provider::Anthropic:
      request.headers.emplace_back("x-api-key", api_key_.value_or(""));
      request.headers.emplace_back("anthropic-version", "2023-06-01");
      request.url = base_url_ + "/messages";
      body = wire::messages_body(model_, system, messages);
      break;
    case Provider::Compatible:
      request.url = base_url_ + "/chat/completions";
      body = wire::chat_completions_body(model_, system, messages);
      break;
  }
  // The body is serialised once, and the json value is kept so that the reply parsers can estimate
  // token use from what was sent.
  request.body = wire::compact(body);

  auto posted = wire::post(request);
  if (!posted) {
    // A failure before any answer byte arrives reads "{provider}: {error}"; one after the body
    // began reads "{provider} read: {error}".
    if (posted.error().stage == wire::FailureStage::Transport)
      return fail(wire::http_err(provider_, posted.error().error));
    return fail(Error::inference(std::string(provider_label(provider_)) + " read: " +
                                 posted.error().error));
  }
  // Any status outside 200 to 299 becomes an error carrying the status and a redacted, shortened
  // body.
  if (posted->status < 200 || posted->status >= 300)
    return fail(wire::http_err(provider_, posted->status, posted->body));

  switch (provider_) {
    case Provider::Anthropic: return wire::messages_reply(body, posted->body);
    case Provider::Compatible: return wire::chat_completions_reply(body, posted->body);
    default: return wire::responses_reply(provider_, body, posted->body);
  }
}

}  // namespace velmor::model
