#!/usr/bin/env bash
# Builds velmor and runs every test: the whole suite on a normal build, then
# the whole suite again under AddressSanitizer/UndefinedBehaviorSanitizer and
# the threaded parts under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
export PLAYWRIGHT_MCP_EXECUTABLE_PATH="${PLAYWRIGHT_MCP_EXECUTABLE_PATH:-$(command -v chromium || true)}"
export VELMOR_BROWSER_NO_SANDBOX="${VELMOR_BROWSER_NO_SANDBOX:-1}"
JOBS="${VELMOR_JOBS:-2}"

run_suite() {  # build dir, targets (or "all"), ctest arguments...
  local dir="$1" targets="$2"
  shift 2
  if [ "$targets" = all ]; then
    cmake --build "$dir" -j "$JOBS"
  else
    # shellcheck disable=SC2086
    cmake --build "$dir" -j "$JOBS" --target $targets
  fi
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS" "$@"
}

configure() {  # build dir, cmake arguments...
  local dir="$1"
  shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  fi
}

configure build
run_suite build all

# Every test again under AddressSanitizer and UndefinedBehaviorSanitizer,
# the end-to-end ones with the instrumented velmor binary.
configure build-asan -DVELMOR_SANITIZE=ON -DVELMOR_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_suite build-asan all

# The threaded parts under ThreadSanitizer: child processes and their
# reader threads, the parked browsers, the plugin registry, the mind's lock,
# the ChatGPT refresh, the extension bridge's waiting calls and long polls,
# the session hub with its workers.
configure build-tsan -DVELMOR_TSAN=ON -DVELMOR_BENCH=OFF
TSAN_TARGETS="core_test model_test mind_concurrency_test tools_mcp_stdio_test tools_browser_test tools_bridge_test plugins_test session_hub_test session_concurrency_test"
TSAN_TESTS="Process|Files|Thread|Concurren|Refresh|McpStdio|Park|Bridge|BrowserChrome|Registry\\.|TwoJobsFinishingAtOnce|SessionTest|WaitingSession"
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp" \
  run_suite build-tsan "$TSAN_TARGETS" -L unit -R "$TSAN_TESTS"

# A coding agent's two output readers and the run that watches them.
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp" \
  run_suite build-tsan code_runs_test -R "^DelegateRun\."

# The app server's connection threads and the session workers behind them,
# in the instrumented binary: the guard, the connection cap, the demo jobs,
# jobs in Chrome through the extension's long polls, and a short load.
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp" VELMOR_LOAD_SECONDS=5 \
  run_suite build-tsan "velmor ui_server_test ui_load_test" \
  -R "^(UiLoad\.|Demo\.|Chrome\.|Guard\.Matrix|Limits\.ConnectionsPastTheCap)"
