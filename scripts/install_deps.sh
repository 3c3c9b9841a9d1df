#!/usr/bin/env bash
# Installs what velmor needs to build and test: the C++ toolchain and
# libraries, Node.js with npx (for the browser helper) and Chromium.
# Debian/Ubuntu with apt-get, or macOS with Homebrew.
set -euo pipefail

if command -v apt-get >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  packages=(build-essential g++ cmake ninja-build ccache pkg-config git
    libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libsimdjson-dev libutf8proc-dev libfmt-dev
    libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
    chromium python3 procps ca-certificates)
  # A Node.js installed some other way (newer than Debian's) is kept: asking
  # apt for Debian's nodejs would fight with it.
  if ! command -v npx >/dev/null 2>&1; then packages+=(nodejs npm); fi
  $SUDO apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
elif command -v brew >/dev/null 2>&1; then
  # Xcode's command-line tools bring clang; velmor is also built with
  # Homebrew's GCC where a newer standard library is needed.
  brew install cmake ninja ccache pkg-config curl openssl@3 nlohmann-json simdjson utf8proc fmt \
    googletest google-benchmark cpp-httplib node
else
  echo "install_deps.sh: neither apt-get nor brew was found; install the packages listed in README.md by hand" >&2
  exit 1
fi

# At the versions pinned in their lock files: the official MCP SDK client
# the tests drive `velmor mcp` with, the web app's libraries and fonts
# (compiled into velmor) with Playwright for its browser tests, and the real
# MCP servers the plugin tests register as plugins.
if command -v npm >/dev/null 2>&1; then
  (cd "$(dirname "$0")/../tests/mcp_server/client" && npm ci --no-audit --no-fund)
  (cd "$(dirname "$0")/../web" && npm ci --no-audit --no-fund)
  (cd "$(dirname "$0")/../tests/plugins/servers" && npm ci --no-audit --no-fund)
fi

# The browser-automation server at the version pinned in
# scripts/browser-server, installed under velmor's home, where jobs start it
# with node (no npx, no download). Settings' "Set up built-in" updates it.
if command -v npm >/dev/null 2>&1; then
  server_dir="${VELMOR_HOME:-$HOME/Library/Application Support/velmor}/browser-server"
  mkdir -p "$server_dir"
  cp "$(dirname "$0")/browser-server/package.json" "$(dirname "$0")/browser-server/package-lock.json" "$server_dir/"
  (cd "$server_dir" && npm ci --no-audit --no-fund) || true
fi

# Also keep a server in npx's cache: tests run with homes of their own and
# start the newest copy they find there.
if command -v npx >/dev/null 2>&1; then
  npx --yes @playwright/mcp@latest --help >/dev/null 2>&1 || true
fi
