// Counters fed by numbers from outside (a provider's token counts) stop at
// their largest value instead of wrapping round to a small one.
#pragma once

#include <cstdint>
#include <limits>

namespace velmor::core {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

}  // namespace velmor::core
