#!/usr/bin/env bash
# A fresh machine to a running velmor: install dependencies, build, and
# serve the app in demo mode (no keys, no network) until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
scripts/build.sh
echo
echo "velmor is built. Serving the demo app on http://127.0.0.1:8787/ (open it in a browser;"
echo "scripted steps, no keys needed; Ctrl-C stops it). With a provider key: build/velmor ui"
exec build/velmor ui --demo --port 8787
