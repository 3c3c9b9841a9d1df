// The program's own path on Linux: the file name the kernel executed, made
// absolute against the working directory the process started in.
#include <sys/auxv.h>

#include "ui/views.h"

namespace velmor::ui {

std::optional<std::filesystem::path> executable_path() {
  static const std::optional<std::filesystem::path> path = []() -> std::optional<std::filesystem::path> {
    const char* name = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    if (!name || !*name) return std::nullopt;
    std::error_code ec;
    auto absolute = std::filesystem::absolute(name, ec);
    if (ec) return std::nullopt;
    return absolute;
  }();
  return path;
}

}  // namespace velmor::ui
