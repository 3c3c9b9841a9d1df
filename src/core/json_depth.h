// Received JSON (model replies, tool servers' messages, HTTP answers) is
// checked for nesting before it is parsed: copying or printing a value
// recurses once per level, so a reply nested 100,000 deep would overflow
// the stack. Deeper input counts as unparsable.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmor::core {

inline constexpr std::size_t kMaxJsonDepth = 512;

// True when arrays and objects in `text` nest deeper than `limit` (brackets
// inside strings do not count). Linear, no allocation.
bool json_too_deep(std::string_view text, std::size_t limit = kMaxJsonDepth);

}  // namespace velmor::core
