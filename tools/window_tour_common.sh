# The set-up that the window tours share (tools/window_tour.sh, tools/window_tour_screens.sh):
# sourced by them, not run. Each tour calls tour_setup first, then starts one or more sessions.
# Needs Xvfb, openbox, xdotool, xwininfo and ImageMagick's import (Debian: xvfb openbox
# xdotool x11-utils imagemagick). BUILD_DIR names the build folder (default: build).

# Checks the tools, builds the window program and makes the output folder with an empty
# folder for the tour's files. Sets build, out, work and program.
tour_setup() {  # default output folder name, output folder given by the user (may be empty)
  cd "$(dirname "${BASH_SOURCE[0]}")/.."
  build=${BUILD_DIR:-build}
  out=$(realpath -m "${2:-$build/$1}")
  for tool in Xvfb openbox xdotool xwininfo import; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
  done
  [ -f "$build/build.ninja" ] || [ -f "$build/Makefile" ] ||
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target datacompressie >/dev/null
  program=$(realpath "$build/gui/datacompressie")
  mkdir -p "$out"
  rm -f "$out"/*.png "$out/program.log"
  work="$out/files"
  rm -rf "$work"
  mkdir -p "$work"
  # Qt's own file dialogs, and settings of this tour only.
  export QT_QPA_PLATFORM=xcb QT_QPA_PLATFORMTHEME="" XDG_CONFIG_HOME="$work/config"
  pids=()
  trap cleanup EXIT
}

# Ends the session's processes, the program first.
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}

# Starts Xvfb of the given size on a free display with openbox, then the program in the tour's
# folder with the given arguments; its output goes to program.log.
session() {  # WIDTHxHEIGHT, program arguments...
  local size=$1
  shift
  display=99
  while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
    display=$((display + 1))
  done
  Xvfb ":$display" -screen 0 "${size}x24" -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    [ -e "/tmp/.X11-unix/X$display" ] && break
    sleep 0.1
  done
  export DISPLAY=":$display"
  openbox >/dev/null 2>&1 &
  pids+=($!)
  sleep 1
  (cd "$work" && exec "$program" "$@") >>"$out/program.log" 2>&1 &
  pids+=($!)
}

shot() {  # name, then optionally x y w h to crop to
  if [ $# -eq 5 ]; then
    import -window root -crop "${4}x${5}+${2}+${3}" +repage "$out/$1"
  else
    import -window root "$out/$1"
  fi
  echo "saved $out/$1"
}

wait_window() {  # title pattern: waits until a window with that title is visible, prints its id
  for _ in $(seq 300); do
    xdotool search --onlyvisible --name "$1" 2>/dev/null | tail -1 && return 0
    sleep 0.1
  done
  echo "no window named '$1' appeared; the screen is in $out/failure.png" >&2
  import -window root "$out/failure.png"
  return 1
}

gone() {  # title pattern, seconds to wait at most (default 30): waits until no such window shows
  for _ in $(seq $((${2:-30} * 10))); do
    xdotool search --onlyvisible --name "$1" >/dev/null 2>&1 || return 0
    sleep 0.1
  done
  return 1
}
