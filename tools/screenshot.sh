#!/usr/bin/env bash
# Shows the window program on a virtual X display (Xvfb) and saves a picture of it as a PNG.
#   tools/screenshot.sh [OUTPUT.png]      default: build/screenshot.png
# BUILD_DIR names the build folder (default: build); it is configured when it does not exist.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
output=${1:-$build/screenshot.png}

[ -f "$build/build.ninja" ] || [ -f "$build/Makefile" ] ||
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target datacompressie screen_grab >/dev/null

# A free display number.
display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
  display=$((display + 1))
done

Xvfb ":$display" -screen 0 640x480x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
program=""
cleanup() {
  [ -n "$program" ] && kill "$program" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

for _ in $(seq 100); do
  [ -e "/tmp/.X11-unix/X$display" ] && break
  sleep 0.1
done

export DISPLAY=":$display" QT_QPA_PLATFORM=xcb
"$build/gui/datacompressie" &
program=$!
mkdir -p "$(dirname "$output")"
"$build/gui/screen_grab" "$output" 20
