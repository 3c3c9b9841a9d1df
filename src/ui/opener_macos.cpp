// macOS: `open` opens with the default application; `open -R` shows the
// file in Finder.
#include "ui/opener_platform.h"

namespace velmor::ui {

std::vector<std::string> opener_command(const std::string& target, OpenHow how) {
  if (how == OpenHow::Reveal) return {"open", "-R", target};
  return {"open", target};
}

}  // namespace velmor::ui
