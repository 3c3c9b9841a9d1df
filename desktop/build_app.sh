#!/usr/bin/env bash
# Builds desktop/Velmor.app, the desktop shell: a native macOS window that
# starts `velmor ui` as its child and shows the local app in a web view.
# `velmor app` runs this when the bundle is missing. macOS only; needs the
# Xcode command-line tools (swiftc, codesign).
#
#   desktop/build_app.sh            # uses build/velmor, building it if needed
#   VELMOR_BIN=/path/to/velmor desktop/build_app.sh
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"

if [ "$(uname -s)" != "Darwin" ]; then
  echo "build_app.sh: Velmor.app is a macOS app and cannot be built on $(uname -s)" >&2
  exit 1
fi
if ! command -v swiftc >/dev/null 2>&1; then
  echo "build_app.sh: swiftc not found; install the Xcode command-line tools (xcode-select --install)" >&2
  exit 1
fi

velmor_bin="${VELMOR_BIN:-$root/build/velmor}"
if [ ! -x "$velmor_bin" ]; then
  "$root/scripts/build.sh"
  velmor_bin="$root/build/velmor"
fi

app="$here/Velmor.app"
# Built beside the old bundle and swapped in whole, so an interrupted build
# never leaves a bundle whose executable exists but does not work.
stage="$(mktemp -d "$here/.Velmor.app.XXXXXX")"
trap 'rm -rf "$stage"' EXIT
contents="$stage/Velmor.app/Contents"
mkdir -p "$contents/MacOS" "$contents/Helpers" "$contents/Resources"

swiftc -O -o "$contents/MacOS/Velmor" "$here/shell/main.swift" -framework Cocoa -framework WebKit
# The server lives under Helpers: on a case-insensitive volume "velmor"
# would collide with the shell's own "Velmor" in MacOS. Its Resources
# folder (parent of Helpers, then Resources) is where it looks for the
# Chrome extension.
cp "$velmor_bin" "$contents/Helpers/velmor"
if [ -d "$root/extension" ]; then
  cp -R "$root/extension" "$contents/Resources/extension"
fi

cat > "$contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleName</key><string>Velmor</string>
  <key>CFBundleDisplayName</key><string>Velmor</string>
  <key>CFBundleIdentifier</key><string>app.velmor.desktop</string>
  <key>CFBundleExecutable</key><string>Velmor</string>
  <key>CFBundlePackageType</key><string>APPL</string>
  <key>CFBundleShortVersionString</key><string>0.1.0</string>
  <key>CFBundleVersion</key><string>1</string>
  <key>LSMinimumSystemVersion</key><string>13.0</string>
  <key>NSHighResolutionCapable</key><true/>
  <key>NSAppTransportSecurity</key>
  <dict><key>NSAllowsLocalNetworking</key><true/></dict>
</dict>
</plist>
PLIST

# Apple silicon runs only signed code; an ad-hoc signature is enough locally.
codesign --force --deep --sign - "$stage/Velmor.app"

rm -rf "$app"
mv "$stage/Velmor.app" "$app"
echo "built $app"
