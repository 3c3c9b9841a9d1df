/*
 * Keeps a stored sign-in current by trading its refresh token at the token endpoint for new
 * tokens. fresh_auth is the entry point: when the saved expiry falls within the refresh margin it
 * takes a process-wide lock, reloads the saved sign-in, posts a refresh_token form through
 * post_form, builds the new record with auth_from_token_response and saves it. The client id and
 * the endpoint come from configuration, a file in the auth directory or the environment, falling
 * back to built-in defaults.
 */
#include <chrono>
#include <limits>
#include <mutex>

#include "core/encoding.h"
#include "core/json_depth.h"
#include "core/environment.h"
#include "core/files.h"
#include "core/utf8.h"
#include "model/chatgpt_auth.h"
#include "model/wire.h"

namespace velmor::model::oauth {
namespace {

using nlohmann::json;

constexpr std::string_view kTokenUrl = "https://auth.openai.com/oauth/token";
// Lifetime used when the reply has no expires_in or gives it as a negative or non-integer value.
constexpr std::uint64_t kDefaultLifetimeSecs = 3600;

// Seconds since the Unix epoch; a clock set before the epoch reads 0, so the unsigned result never
// wraps.
std::uint64_t now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Clamps to the largest uint64 instead of wrapping: a huge expires_in added to the current time
// gives the maximum, so that token reads as far from expiry rather than already expired.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// True once now plus kRefreshMarginSecs reaches expires_at, so a token is refreshed before its
// last seconds run out; an expires_at of 0 always counts as expiring.
bool expiring(const ChatGptAuth& auth) {
  return saturating_add(now_secs(), kRefreshMarginSecs) >= auth.expires_at;
}

// Returns nothing for a non-object (including the discarded value a failed non-throwing parse
// yields), a missing key or a member of another type, so callers need a single check.
std::optional<std::string> string_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The `email` claim of a JSON Web Token's payload, if it has one.
std::optional<std::string> email_of(const std::string& id_token) {
  // A token has three dot-separated parts and only the middle one is decoded: for "h.p.s", first
  // is 1, second is 3, and the substring taken is "p".
  auto first = id_token.find('.');
  if (first == std::string::npos) return std::nullopt;
  auto second = id_token.find('.', first + 1);
  if (second == std::string::npos) return std::nullopt;
  auto payload = core::base64_decode(std::string_view(id_token).substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  // Nesting depth is checked before parsing, and the parse does not throw; malformed text becomes
  // a discarded value that string_member rejects.
  if (core::json_too_deep(*payload)) return std::nullopt;
  return string_member(json::parse(*payload, nullptr, false), "email");
}

// Accepts expires_in only as a non-negative integer of either JSON integer kind; floats, strings
// and negatives give nothing, and the caller then uses the default lifetime.
std::optional<std::uint64_t> lifetime_secs(const json& response) {
  auto it = response.find("expires_in");
  if (it == response.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

// Accepts 1 to 200 ASCII letters, digits, hyphens and underscores. The built-in default counts as
// invalid here, so client_id reaches it only at the end of its chain.
bool is_valid_client_id(std::string_view id) {
  if (id.empty() || id.size() > 200 || id == kDefaultClientId) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

// Preference order: the configured value, then the trimmed contents of chatgpt_client_id in the
// auth directory, then kDefaultClientId; an unreadable or invalid file is skipped without error.
std::string client_id(std::string_view configured) {
  if (is_valid_client_id(configured)) return std::string(configured);
  if (auto stored = core::read_file(auth_dir() / "chatgpt_client_id")) {
    std::string_view id = core::trim(*stored);
    if (is_valid_client_id(id)) return std::string(id);
  }
  return std::string(kDefaultClientId);
}

std::string token_url() {
  // An override that is unset, empty or only whitespace is ignored; a usable one is returned
  // untrimmed.
  if (auto url = core::get_env("VELMOR_OAUTH_TOKEN_URL"); url && !core::trim(*url).empty()) return *url;
  return std::string(kTokenUrl);
}

// Sends the pairs form-encoded with a 30-second timeout and returns the parsed body whatever the
// HTTP status, so the caller can read an error member from a rejected request.
Result<json> post_form(const std::string& url,
                       const std::vector<std::pair<std::string, std::string>>& pairs) {
  core::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.timeout = std::chrono::seconds(30);
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = core::form_encode(pairs);

  auto posted = wire::post(request);
  if (!posted) {
    const char* prefix =
        posted.error().stage == wire::FailureStage::Transport ? "chatgpt token: " : "chatgpt token read: ";
    return fail(Error::inference(prefix + posted.error().error));
  }
  // An error status still carries the endpoint's JSON explanation
  // ("invalid_grant"), which the caller turns into the person's message.
  auto parsed = wire::parse(posted->body);
  // At most 160 characters of a non-JSON body go into the error, made valid UTF-8 so the message
  // can be shown.
  if (!parsed)
    return fail(Error::inference("chatgpt token endpoint returned something that is not JSON: " +
                                 core::to_valid_utf8(core::prefix_chars(posted->body, 160))));
  return std::move(*parsed);
}

// An error member wins over any tokens in the same reply. The refresh token, id token and email
// fall back to `previous` when the reply omits them; the access token has no fallback.
Result<ChatGptAuth> auth_from_token_response(const json& response, const std::string& client,
                                             const std::optional<ChatGptAuth>& previous) {
  if (response.is_object()) {
    if (auto error = response.find("error"); error != response.end()) {
      // invalid_grant becomes a Config error asking the person to sign in again, since the saved
      // refresh token is no longer accepted.
      if (*error == "invalid_grant")
        return fail(Error::config(
            "your ChatGPT sign-in has expired or was used from another copy of velmor. Open Settings "
            "and choose Continue with ChatGPT again."));
      std::string description;
      // error_description may be absent, null, a string or any other JSON; anything but a string
      // is shown as compact JSON.
      if (auto d = response.find("error_description"); d != response.end() && !d->is_null())
        description = d->is_string() ? d->get<std::string>() : wire::compact(*d);
      return fail(Error::inference("chatgpt sign-in: " + wire::compact(*error) + " " + description));
    }
  }

  ChatGptAuth auth;
  auto access = string_member(response, "access_token");
  if (!access) return fail(Error::inference("chatgpt sign-in: no access_token"));
  auth.access_token = std::move(*access);

  auto refresh = string_member(response, "refresh_token");
  if (!refresh && previous) refresh = previous->refresh_token;
  if (!refresh) return fail(Error::inference("chatgpt sign-in: no refresh_token"));
  auth.refresh_token = std::move(*refresh);

  // Expiry is counted from receipt: expires_in 3600 received at time 1000 gives 4600.
  auth.expires_at = saturating_add(now_secs(), lifetime_secs(response).value_or(kDefaultLifetimeSecs));

  auto id_token = string_member(response, "id_token");
  // The email is read only from a newly returned id token; a new token with no email claim keeps
  // the previous email.
  std::optional<std::string> email = id_token ? email_of(*id_token) : std::nullopt;
  auth.id_token = id_token ? id_token : (previous ? previous->id_token : std::nullopt);
  auth.email = email ? email : (previous ? previous->email : std::nullopt);
  auth.client_id = client;
  return auth;
}

// A sign-in not near expiry is returned without locking. Otherwise one refresh runs at a time in
// this process, and the reload after locking lets a waiting call take what the previous holder
// saved instead of reusing a spent refresh token; with nothing saved, the passed sign-in is used.
Result<ChatGptAuth> fresh_auth(const ChatGptAuth& auth, const Config& config) {
  if (!expiring(auth)) return auth;
  static std::mutex refresh_mutex;
  std::lock_guard lock(refresh_mutex);
  // A refresh token is spent by its first use: a call that waited here
  // takes the sign-in the call before it has just saved.
  ChatGptAuth current = ChatGptAuth::load().value_or(auth);
  if (!expiring(current)) return current;

  // The client id stored with the sign-in is reused so the refresh goes out under the id that got
  // the token; only an invalid one falls back to client_id's chain.
  std::string client =
      is_valid_client_id(current.client_id) ? current.client_id : client_id(config.openai_client_id);
  json response = VELMOR_TRY(post_form(token_url(), {{"grant_type", "refresh_token"},
                                                     {"refresh_token", current.refresh_token},
                                                     {"client_id", client}}));
  ChatGptAuth fresh = VELMOR_TRY(auth_from_token_response(response, client, current));
  // A failed save fails the whole call even though new tokens were received.
  VELMOR_TRY(fresh.save());
  return fresh;
}

}  // namespace velmor::model::oauth
