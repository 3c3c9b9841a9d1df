// The stored ChatGPT sign-in and the token-endpoint helpers that keep it
// fresh, and the browser sign-in flow that creates it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/error.h"

namespace velmor::model {

// The sign-in, stored as "chatgpt.json" in oauth::auth_dir() with these
// keys in this order (email and id_token written as null when absent).
struct ChatGptAuth {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_at = 0;  // seconds since the Unix epoch
  std::string client_id;         // empty when unknown
  std::optional<std::string> email;
  std::optional<std::string> id_token;

  // The stored sign-in; nullopt when the file is missing, unreadable or
  // malformed.
  static std::optional<ChatGptAuth> load();
  // Writes the file whole, owner read and write only. Errors are kind
  // Config: "create {directory}: {error}", "write {path}: {error}"; "auth
  // encode: {error}" when a field is not valid text.
  Result<void> save() const;
  // Deletes the file; a missing file is success. "remove {path}: {error}"
  // (kind Config). The learned client identifier is kept.
  static Result<void> forget();

  bool operator==(const ChatGptAuth&) const = default;
};

namespace oauth {

// The public client name that asks the provider to register this app; the
// provider then returns the real identifier at the end of a sign-in.
inline constexpr std::string_view kDefaultClientId = core::kDefaultOpenAiClientId;

// {VELMOR_AUTH_HOME}/auth when that variable is set and not blank, else
// {home}/auth. Holds chatgpt.json and chatgpt_client_id.
std::filesystem::path auth_dir();
std::filesystem::path auth_file();  // {auth_dir}/chatgpt.json

// 1 to 200 ASCII letters, digits, "-" or "_", and not kDefaultClientId.
bool is_valid_client_id(std::string_view id);
// `configured` when valid, else the valid trimmed content of
// {auth_dir}/chatgpt_client_id, else kDefaultClientId.
std::string client_id(std::string_view configured);

// VELMOR_OAUTH_TOKEN_URL when set, else the provider's token endpoint.
std::string token_url();

// POSTs `pairs` form-encoded (in order) with a 30-second timeout and returns
// the parsed JSON body, whatever the status. Errors (kind Inference):
// "chatgpt token: {error}", "chatgpt token read: {error}", "chatgpt token
// endpoint returned something that is not JSON: {first 160 characters}".
Result<nlohmann::json> post_form(const std::string& url,
                                 const std::vector<std::pair<std::string, std::string>>& pairs);

// The sign-in a token response describes. A missing refresh or identity
// token is taken from `previous`; the e-mail comes from the identity token.
// "invalid_grant" fails with kind Config ("your ChatGPT sign-in has expired
// or was used from another copy of velmor. ..."); other faults are kind
// Inference ("chatgpt sign-in: ...").
Result<ChatGptAuth> auth_from_token_response(const nlohmann::json& response,
                                             const std::string& client_id,
                                             const std::optional<ChatGptAuth>& previous);

// Seconds before expiry at which a sign-in is refreshed.
inline constexpr std::uint64_t kRefreshMarginSecs = 120;

// `auth` itself when it lives for more than kRefreshMarginSecs, else the
// refreshed sign-in, already saved. Refreshes in one process are serialised
// so that concurrent calls spend one refresh token once.
Result<ChatGptAuth> fresh_auth(const ChatGptAuth& auth, const Config& config);

// The browser sign-in: an authorization-code flow with PKCE (S256) that
// returns to the app server's "/auth/callback".

// Base64 with the URL-safe alphabet and no padding.
std::string b64url(std::string_view bytes);
// Percent-encodes every byte but ASCII letters, digits, "-", ".", "_", "~".
std::string enc(std::string_view text);
// 32 random bytes (two version-4 UUIDs) as b64url: 43 characters.
std::string random_token();

// The sign-in in progress: at most one per process, in memory only.
struct Pending {
  std::string state;
  std::string verifier;
  std::string redirect_uri;
  std::string client_id;
  std::chrono::system_clock::time_point started;
};
// Replaces any sign-in in progress.
void put_pending(Pending pending);
// Takes the sign-in in progress out, leaving none.
std::optional<Pending> take_pending();

// Begins a sign-in (replacing any other in progress) and returns the
// authorization address to open in the browser: VELMOR_OAUTH_AUTHORIZE_URL
// or the provider's, with the client, redirect, scope, resource, state,
// nonce and S256 challenge, the registration hint for the default client
// and the stored e-mail as login hint.
std::string start(std::string_view configured_client_id, const std::string& redirect_uri);

// What the provider's redirect to the callback carries.
struct CallbackQuery {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> client_id;
};
// Finishes the sign-in in progress with a returned code: checks its age,
// state and client, keeps the client identifier, exchanges the code at the
// token endpoint and saves the sign-in. The sign-in in progress is gone
// afterwards, whatever the outcome. Error messages are the person's to read.
Result<ChatGptAuth> finish_sign_in(const CallbackQuery& query);

}  // namespace oauth
}  // namespace velmor::model
