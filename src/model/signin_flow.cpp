/*
 * Runs the browser sign-in for ChatGPT. start creates a PKCE verifier, a state and a nonce,
 * records them as the single pending sign-in and returns the authorization address. When the
 * provider redirects back, finish_sign_in takes that record, checks it, exchanges the code and
 * saves the resulting sign-in. The record lives only in this process behind pending_mutex, so a
 * second start discards the first.
 */
#include <mutex>

#include "core/encoding.h"
#include "core/environment.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/random.h"
#include "core/utf8.h"
#include "model/chatgpt_auth.h"

namespace velmor::model::oauth {
namespace {

constexpr std::string_view kAuthorizeUrl = "https://auth.openai.com/oauth/authorize";
constexpr std::string_view kScope =
    "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct";
constexpr std::string_view kResource = "https://api.openai.com/v1";
// finish_sign_in refuses a pending sign-in that is older than ten minutes.
constexpr std::chrono::seconds kPendingLifetime{600};

// One sign-in at a time: the person may click "Continue with ChatGPT" again,
// and only the newest window's callback may finish.
std::mutex pending_mutex;
std::optional<Pending> pending;

// An override that is set but blank falls back to the provider's address.
std::string authorize_url() {
  if (auto url = core::get_env("VELMOR_OAUTH_AUTHORIZE_URL"); url && !core::trim(*url).empty())
    return *url;
  return std::string(kAuthorizeUrl);
}

}  // namespace

std::string b64url(std::string_view bytes) {
  return core::base64_encode(bytes, core::Base64Alphabet::UrlSafe, core::Base64Padding::Without);
}

std::string enc(std::string_view text) { return core::url_encode(text); }

std::string random_token() {
  std::string bytes;
  for (int i = 0; i < 2; ++i) {
    std::string uuid = core::random_bytes(16);
    // Forcing the version nibble to 4 and the variant bits to 10 makes each block a valid
    // version-4 UUID with 122 random bits. The 32 bytes encode to 43 base64url characters, because
    // 32 × 8 / 6 rounds up to 43.
    uuid[6] = static_cast<char>((static_cast<unsigned char>(uuid[6]) & 0x0f) | 0x40);
    uuid[8] = static_cast<char>((static_cast<unsigned char>(uuid[8]) & 0x3f) | 0x80);
    bytes += uuid;
  }
  return b64url(bytes);
}

void put_pending(Pending next) {
  std::lock_guard lock(pending_mutex);
  pending = std::move(next);
}

std::optional<Pending> take_pending() {
  std::lock_guard lock(pending_mutex);
  // Moving from an optional leaves it engaged with a moved-from value, so the reset is what leaves
  // no sign-in pending.
  std::optional<Pending> taken = std::move(pending);
  pending.reset();
  return taken;
}

std::string start(std::string_view configured_client_id, const std::string& redirect_uri) {
  std::string verifier = random_token();
  // The S256 challenge is the base64url SHA-256 of the verifier; only the verifier is kept, for
  // the token exchange.
  std::string challenge = b64url(core::sha256(verifier));
  std::string state = random_token();
  std::string nonce = random_token();
  std::string client = client_id(configured_client_id);
  std::optional<std::string> hint;
  if (auto stored = ChatGptAuth::load()) hint = stored->email;

  // Replaces any earlier pending sign-in, so the state sent to an older browser window no longer
  // matches.
  put_pending(Pending{state, verifier, redirect_uri, client, std::chrono::system_clock::now()});

  std::string url = authorize_url() + "?client_id=" + enc(client) + "&response_type=code" +
                    "&redirect_uri=" + enc(redirect_uri) + "&scope=" + enc(kScope) +
                    "&resource=" + enc(kResource) + "&state=" + enc(state) + "&nonce=" + enc(nonce) +
                    "&code_challenge_method=S256&code_challenge=" + enc(challenge);
  if (client == kDefaultClientId) url += "&agent_name_hint=" + enc("velmor");
  if (hint) url += "&login_hint=" + enc(*hint);
  return url;
}

Result<ChatGptAuth> finish_sign_in(const CallbackQuery& query) {
  // Taken out whatever happens next: a code is good for one attempt, and a
  // failed one must be started again from the app.
  std::optional<Pending> started = take_pending();
  if (!started) return fail(Error::config("no sign-in in progress. Start again from Settings."));
  auto elapsed = std::chrono::system_clock::now() - started->started;
  if (elapsed > kPendingLifetime)
    return fail(Error::config("sign-in took too long. Start again from Settings."));
  if (!query.state || *query.state != started->state)
    return fail(Error::config("sign-in state did not match. Start again from Settings."));

  std::string client;
  // A pending default client means the provider was asked to register the app, so the callback
  // must return a new valid identifier. A known client accepts either no identifier or the same
  // one. Since is_valid_client_id rejects kDefaultClientId, a returned default counts as invalid
  // and ends in the registration error.
  bool pending_default = started->client_id == kDefaultClientId;
  if (query.client_id && is_valid_client_id(*query.client_id)) {
    if (!pending_default && *query.client_id != started->client_id)
      return fail(
          Error::config("sign-in returned a different app id. Start again from Settings."));
    client = *query.client_id;
  } else if (!query.client_id && !pending_default) {
    client = started->client_id;
  } else {
    return fail(
        Error::config("ChatGPT did not complete app registration. Try signing in again."));
  }

  // The identifier is written before the code exchange, so it is kept for later sign-ins even when
  // the exchange fails.
  auto dir = auth_dir();
  if (auto made = core::create_dirs(dir); !made) return fail(Error::config(made.error().message()));
  if (auto written = core::write_file_atomic(dir / "chatgpt_client_id", client); !written)
    return fail(Error::config(written.error().message()));

  auto response = VELMOR_TRY(post_form(token_url(), {{"grant_type", "authorization_code"},
                                                     {"client_id", client},
                                                     {"code", query.code.value_or("")},
                                                     {"code_verifier", started->verifier},
                                                     {"redirect_uri", started->redirect_uri},
                                                     {"resource", std::string(kResource)}}));
  // No earlier sign-in is merged in, so the tokens come only from this response.
  ChatGptAuth auth = VELMOR_TRY(auth_from_token_response(response, client, std::nullopt));
  VELMOR_TRY(auth.save());
  return auth;
}

}  // namespace velmor::model::oauth
