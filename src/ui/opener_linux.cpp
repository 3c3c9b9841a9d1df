// Linux desktops: `xdg-open` opens with the default application; a file is
// "revealed" by opening the folder that holds it.
#include <filesystem>

#include "ui/opener_platform.h"

namespace velmor::ui {

std::vector<std::string> opener_command(const std::string& target, OpenHow how) {
  if (how == OpenHow::Reveal)
    return {"xdg-open", std::filesystem::path(target).parent_path().string()};
  return {"xdg-open", target};
}

}  // namespace velmor::ui
