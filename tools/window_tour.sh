#!/usr/bin/env bash
# Drives the window program as a user would, on a virtual X display with a window manager:
# opens a 200 MB file through File > Open, builds a chain, compresses it through the save
# dialog, then opens the result and decompresses it, and checks the round trip. Screenshots:
#   01-start.png         the window at start, with its title bar
#   02-opened.png        the opened file: its name in the title, the chain in the list
#   03-save-dialog.png   the save dialog with its suggested name
#   04-compressing.png   the bar during the compression, with its stage text
#   05-result.png        the result box of the compression
#   06-decompressing.png the bar during the decompression, with its layer text
#   07-result.png        the result box of the decompression
#   tools/window_tour.sh [OUTPUT_FOLDER]      default: build/window-tour
# Needs Xvfb, openbox, xdotool, xwininfo and ImageMagick's import (Debian: xvfb openbox
# xdotool x11-utils imagemagick). BUILD_DIR names the build folder (default: build), SIZE_MB
# the size of the file (default: 200).
set -euo pipefail
source "$(dirname "$0")/window_tour_common.sh"
tour_setup window-tour "${1:-}"
size_mb=${SIZE_MB:-200}
mkdir -p "$work/corpus"
input="$work/tekst.bin"
packed="$work/tekst.bin.dc"
restored="$work/tekst.terug"

# The input: the text corpus repeated to the size wanted.
corpus=${DC_CORPUS_DIR:-../shared/corpus}
[ -d "$corpus" ] || corpus=/work/shared/corpus
for archive in "$corpus"/*.tar.gz; do tar -xzf "$archive" -C "$work/corpus"; done
find "$work/corpus" -type f -exec cat {} + >"$work/one-round"
: >"$input"
while [ "$(stat -c %s "$input")" -lt $((size_mb << 20)) ]; do cat "$work/one-round" >>"$input"; done
truncate -s $((size_mb << 20)) "$input"
rm -rf "$work/corpus" "$work/one-round"

session 1280x1024
window_shot() {  # name: the main window with its frame and a margin around it
  shot "$1" 0 0 420 360
}
type_path() {  # into the file name field of the dialog in front
  xdotool key --clearmodifiers ctrl+a
  xdotool type --delay 2 "$1"
  sleep 0.3
  xdotool key Return
}

main=$(wait_window "^Brask en Ilu")
sleep 1
# Where the window manager put the frame: the client's place less the frame's extents.
client_x=$(xwininfo -id "$main" | awk '/Absolute upper-left X/ {print $4}')
client_y=$(xwininfo -id "$main" | awk '/Absolute upper-left Y/ {print $4}')
client_h=$(xwininfo -id "$main" | awk '/Height:/ {print $2}')
read -r left right top bottom < <(xprop -id "$main" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g')
echo "client at $client_x,$client_y; frame extents left $left right $right top $top bottom $bottom"
echo "frame at $((client_x - left)),$((client_y - top))"
[ $((client_y - top)) -ge 0 ] || { echo "title bar above the screen" >&2; exit 1; }
window_shot 01-start.png

# Controls by their place in the client area, below the menu bar (the client area is 249 high).
menu=$((client_h - 249))
click() {  # x y within the client area: moves there as a hand would, then clicks
  xdotool mousemove --window "$main" $(($1 - 5)) $((menu + $2 - 3))
  sleep 0.1
  xdotool mousemove --window "$main" "$1" $((menu + $2))
  sleep 0.2
  xdotool click 1
  sleep 0.3
}
settle() {  # after a dialog: the main window in front; a click on a bare spot takes the one
  # that closes what the dialog's name completion may have left open
  xdotool windowactivate --sync "$main"
  sleep 0.3
  click 12 20
}
choose_codec() {  # digit: picks the drop-down entry that starts with it, then Add Comp Algo
  click 140 234
  xdotool type "$1"
  xdotool key Return
  sleep 0.2
  click 48 236
}

# File > Open through the keyboard, then the path typed into the dialog.
xdotool windowactivate --sync "$main"
xdotool key ctrl+o
wait_window "^Open" >/dev/null
sleep 0.5
type_path "$input"
gone "^Open" 300
settle
choose_codec 1
choose_codec 2
window_shot 02-opened.png

# Compresseer: the save dialog starts next to the file with the suggested name.
click 140 60
wait_window "^(Save|Opslaan)" >/dev/null
sleep 0.8
shot 03-save-dialog.png
type_path "$packed"
gone "^(Save|Opslaan)" 300
sleep 2.5
window_shot 04-compressing.png
wait_window "^Resultaat$" >/dev/null
sleep 0.5
shot 05-result.png
xdotool key Return
gone "^Resultaat$" 300

# The result back through File > Open and Decompresseer.
xdotool windowactivate --sync "$main"
xdotool key ctrl+o
wait_window "^Open" >/dev/null
sleep 0.5
type_path "$packed"
gone "^Open" 300
settle
click 140 60
wait_window "^(Save|Opslaan)" >/dev/null
sleep 0.5
type_path "$restored"
gone "^(Save|Opslaan)" 300
sleep 1.5
window_shot 06-decompressing.png
wait_window "^Resultaat$" >/dev/null
sleep 0.5
shot 07-result.png
xdotool key Return
gone "^Resultaat$" 300

xdotool windowactivate --sync "$main"
xdotool key ctrl+q
sleep 0.5
ls -l "$input" "$packed" "$restored"
if cmp -s "$input" "$restored"; then
  echo "round trip: identical"
else
  echo "round trip: DIFFERENT" >&2
  exit 1
fi
rm -f "$input" "$packed" "$restored"
