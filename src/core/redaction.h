// Secrets this process holds (keys, tokens, sign-in tokens) must never be
// shown or stored as part of an error text: a provider's error body may
// echo the request's headers. Every Error's text passes through redact().
#pragma once

#include <string>
#include <string_view>

namespace velmor::core {

inline constexpr std::string_view kRedacted = "[redacted]";

// Adds a value to replace from now on. Values shorter than 8 bytes (after
// trimming) are ignored: replacing them would mangle ordinary text.
// Thread-safe.
void register_secret(std::string_view value);
// `text` with every registered value replaced by "[redacted]". Thread-safe.
std::string redact(std::string text);

}  // namespace velmor::core
