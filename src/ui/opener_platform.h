// The platform's opener program and its arguments (opener_{platform}.cpp).
#pragma once

#include <string>
#include <vector>

#include "ui/opener.h"

namespace velmor::ui {

std::vector<std::string> opener_command(const std::string& target, OpenHow how);

}  // namespace velmor::ui
