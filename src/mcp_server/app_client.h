// The MCP server's one way to the app: HTTP calls to the local app server
// with its access token, and the text an agent is shown for a session.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace velmor::mcp_server {

using nlohmann::json;

class AppClient {
 public:
  // base "http://127.0.0.1:{port}"; the token as given (may be empty).
  AppClient(std::uint16_t port, std::string token);

  const std::string& base() const { return base_; }
  const std::string& token() const { return token_; }

  // One call to the app: `method` "POST" or anything else as GET, `body`
  // sent as JSON when given. The token goes on every request. Returns the
  // answer's JSON; fails (kind Computer) when the app does not answer, when
  // it answers 400 or more, or with a body that is not JSON.
  Result<json> http(std::string_view method, std::string_view path,
                    const std::optional<json>& body = std::nullopt) const;

  // The session view of one session, every event included. A blank id
  // fails with "needs `id`" without asking the app.
  Result<json> view(std::string_view id) const;

 private:
  std::string base_;
  std::string token_;
};

// The app's access token: {home}/ui.token without surrounding white space,
// or empty when the file cannot be read.
std::string read_token(const std::filesystem::path& home);

// "/api/sessions/{id}?after=0" with the id as one path segment: everything
// but ASCII letters, digits and "-._~" percent-encoded, so an id can neither
// reach another route nor add a header.
std::string session_view_path(std::string_view id);

// The text an agent is shown for a session view: "status: {status}", the
// pending question when the person is needed, the latest reply and the
// number of steps.
std::string describe(const json& view);

// `text` when it has at most `limit` characters, else its first `limit`
// characters followed by "…".
std::string truncate(std::string_view text, std::size_t limit);

}  // namespace velmor::mcp_server
