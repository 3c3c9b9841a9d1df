// `velmor app`: build the desktop shell when it is missing, then open it.
#include "commands.h"
#include "core/environment.h"
#include "core/process.h"
#include "core/utf8.h"

namespace velmor::commands {

namespace fs = std::filesystem;

namespace {

// Runs `program` with one argument, its output on the terminal, and waits.
Result<core::ExitStatus> run_and_wait(const std::string& program, const fs::path& argument) {
  core::ProcessSpec spec;
  spec.program = program;
  spec.args = {argument.string()};
  spec.stdin_mode = core::Stdio::Null;
  // Output goes straight to the terminal so build progress shows, while a null stdin keeps the
  // child from waiting for input.
  spec.stdout_mode = core::Stdio::Inherit;
  spec.stderr_mode = core::Stdio::Inherit;
  // A spawn failure returns at once; otherwise the child's exit status from wait becomes the
  // result.
  auto child = VELMOR_TRY(core::Process::spawn(spec));
  return child.wait();
}

}  // namespace

fs::path desktop_source_root() {
  // A set, non-blank variable wins; unset or whitespace-only falls back to the path built in at
  // compile time.
  if (auto root = core::get_env("VELMOR_SOURCE_ROOT"); root && !core::trim(*root).empty()) return *root;
  return VELMOR_SOURCE_ROOT;
}

Result<void> open_desktop_app() {
  fs::path desktop = desktop_source_root() / "desktop";
  fs::path script = desktop / "build_app.sh";
  fs::path bundle = desktop / "Velmor.app";
  fs::path executable = bundle / "Contents" / "MacOS" / "Velmor";

  std::error_code ec;
  // With the error_code overload, a failed check reads as missing, so the build runs.
  if (!fs::exists(executable, ec)) {
    auto built = VELMOR_TRY_CTX(run_and_wait("bash", script), "building the desktop app");
    if (!built.success()) return fail(Error::other("desktop app build failed"));
  }
  // `open` is given the bundle, not the executable inside it.
  auto opened = VELMOR_TRY_CTX(run_and_wait("open", bundle), "opening Velmor.app");
  if (!opened.success()) return fail(Error::other("open failed for " + bundle.string()));
  return {};
}

}  // namespace velmor::commands
