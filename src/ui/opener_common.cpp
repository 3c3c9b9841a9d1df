/*
 * Runs the platform's opener command with all three standard streams discarded. open_detached
 * leaves the waiting to a detached thread, while open_file waits itself and reports whether the
 * exit status was 0.
 */
#include <thread>

#include "core/process.h"
#include "ui/opener.h"
#include "ui/opener_platform.h"

namespace velmor::ui {
namespace {

core::ProcessSpec quiet(std::vector<std::string> command) {
  core::ProcessSpec spec;
  // opener_command must return at least the program name, because front() on an empty list is
  // undefined.
  spec.program = command.front();
  spec.args.assign(command.begin() + 1, command.end());
  spec.stdin_mode = core::Stdio::Null;
  spec.stdout_mode = core::Stdio::Null;
  spec.stderr_mode = core::Stdio::Null;
  return spec;
}

}  // namespace

void open_detached(const std::string& address) {
  auto child = core::Process::spawn(quiet(opener_command(address, OpenHow::Open)));
  if (!child) return;
  try {
    std::thread([child = std::move(*child)]() mutable { child.wait(); }).detach();
  } catch (...) {
    // No thread to reap it: the child is stopped when it goes out of scope.
  }
}

bool open_file(const std::filesystem::path& file, OpenHow how) {
  auto child = core::Process::spawn(quiet(opener_command(file.string(), how)));
  return child && child->wait().success();
}

}  // namespace velmor::ui
