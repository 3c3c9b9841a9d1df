// The program's own path on macOS, as dyld reports it.
#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>

#include "ui/views.h"

namespace velmor::ui {

std::optional<std::filesystem::path> executable_path() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  return std::filesystem::path(buf.data());
}

}  // namespace velmor::ui
