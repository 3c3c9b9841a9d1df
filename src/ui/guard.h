// The guard in front of every "/api/" path: only pages of this server and
// local programs that hold the token may drive the agent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ui/http.h"

namespace velmor::ui {

// The host part of a Host or Origin value (after any scheme was removed):
// "[::1]" from "[::1]:8787", "localhost" from "localhost:8787".
std::string_view host_part(std::string_view value);

// The refusal message for a request the guard stops, checked in order:
// Host, Origin, Sec-Fetch-Site, then the token (GET requests and sign-in
// paths need none); none when the request may pass.
std::optional<std::string> guard_refusal(const Incoming& request, std::string_view token);

}  // namespace velmor::ui
