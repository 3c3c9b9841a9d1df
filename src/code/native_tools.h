// The built-in coder's seven tools, confined to one repository. Internal to
// src/code.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "code/code.h"

namespace velmor::code {

// What the tools work on and report to.
struct NativeWorkspace {
  fs::path root;  // canonical
  const Repo& repo;
  const Notes& notes;
  const Limits& limits;
  StopCheck stop = {};  // asked while the tests run
  int edits = 0;  // successful writes and patches
};

// Carries out `tool` (not "finish") with `arguments`: the text the model is
// shown, or the error it is shown as "error: …".
Result<std::string> perform_tool(NativeWorkspace& workspace, const std::string& tool,
                                 const nlohmann::json& arguments);

}  // namespace velmor::code
