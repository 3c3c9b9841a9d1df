/*
 * Decides whether an "/api/" request may pass. The Host must be a loopback name, and any Origin
 * other than "null" must be one too. Cross-site fetches are refused, and requests other than GET
 * outside "/api/auth/" must carry the token. guard_refusal returns the first refusal it finds.
 */
#include "ui/guard.h"

namespace velmor::ui {
namespace {

bool is_loopback(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// Compares in time that depends only on the lengths, so a local program
// cannot learn the token a byte at a time.
bool same_token(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  return diff == 0;
}

}  // namespace

std::string_view host_part(std::string_view value) {
  if (value.starts_with('[')) {
    auto close = value.find(']');
    // Without a closing bracket the whole value comes back, and it then matches no loopback name.
    return close == std::string_view::npos ? value : value.substr(0, close + 1);
  }
  return value.substr(0, value.find(':'));
}

std::optional<std::string> guard_refusal(const Incoming& request, std::string_view token) {
  std::string_view host = host_part(request.host);
  // An empty Host passes this check.
  if (!host.empty() && !is_loopback(host)) return "refused: unexpected Host " + request.host;

  if (!request.origin.empty() && request.origin != "null") {
    std::string_view origin = request.origin;
    if (origin.starts_with("http://"))
      origin.remove_prefix(7);
    else if (origin.starts_with("https://"))
      origin.remove_prefix(8);
    if (!is_loopback(host_part(origin)))
      return "refused: cross-site request from " + request.origin;
  }

  if (request.fetch_site == "cross-site") return std::string("refused: cross-site request");

  bool needs_token = request.method != "GET" && !request.path.starts_with("/api/auth/");
  if (needs_token && !same_token(request.token, token))
    return std::string("refused: missing or wrong X-Velmor-Token (see <home>/ui.token)");
  return std::nullopt;
}

}  // namespace velmor::ui
