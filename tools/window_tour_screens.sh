#!/usr/bin/env bash
# Drives the window program under Xvfb and openbox with xdotool, for what a user meets beside
# the main road (tools/window_tour.sh): the Open dialog typed into slowly, and the keyboard
# right after it; the question before an existing file is replaced; and the Analyse dialog on a
# 1024x600 screen and on a 1920x1080 screen at QT_SCALE_FACTOR=2. Screenshots:
#   01-open-typed.png       the Open dialog with the path typed in slowly
#   02-after-open.png       right after Enter: the window, its File menu opened by Alt+F
#   03-overwrite.png        the question "Bestand bestaat al. Vervangen?" (No is the default)
#   04-save-again.png       after Enter (No): the save dialog again; the file is untouched
#   05-analyse-1024x600.png the Analyse dialog on a 1024x600 screen
#   06-analyse-scale2.png   the Analyse dialog on 1920x1080 at scale factor 2
#   tools/window_tour_screens.sh [OUTPUT_FOLDER]    default: build/window-tour-screens
# Needs Xvfb, openbox, xdotool, xwininfo and ImageMagick's import (Debian: xvfb openbox
# xdotool x11-utils imagemagick). BUILD_DIR names the build folder (default: build).
set -euo pipefail
source "$(dirname "$0")/window_tour_common.sh"
tour_setup window-tour-screens "${1:-}"
mkdir -p "$work/map"
input="$work/map/verslag.txt"
target="$work/map/verslag.txt.dc"
for i in $(seq 4000); do echo "Regel $i: de kat krabt de krullen van de trap."; done >"$input"
for name in verhaal.txt verder.txt verslagen.txt; do echo x >"$work/map/$name"; done
echo precious >"$target"

# ---- The Open dialog typed into slowly, the keyboard right after it, the overwrite question.
session 1280x800
main=$(wait_window "^Brask en Ilu")
xdotool windowactivate --sync "$main"
xdotool key ctrl+o
wait_window "^Open" >/dev/null
sleep 0.5
xdotool key --clearmodifiers ctrl+a
xdotool type --delay 80 "$input"
sleep 1
shot 01-open-typed.png
xdotool key Return
gone "^Open"
sleep 1.5
# No click anywhere: the keys go straight to the window.
xdotool key alt+f
sleep 0.5
shot 02-after-open.png
xdotool key Escape
sleep 0.3
# The chain: the drop-down list and Add Comp Algo, through the keyboard (Tab order: Button1,
# ProgressBar1, ListBox1, Button2, Button3, ComboBox1).
client_h=$(xwininfo -id "$main" | awk '/Height:/ {print $2}')
menu=$((client_h - 249))
xdotool mousemove --window "$main" 140 $((menu + 234)) click 1
sleep 0.3
xdotool type 1
xdotool key Return
sleep 0.2
xdotool mousemove --window "$main" 48 $((menu + 236)) click 1
sleep 0.3
xdotool mousemove --window "$main" 140 $((menu + 60)) click 1
wait_window "^(Save|Opslaan)" >/dev/null
sleep 0.5
xdotool key --clearmodifiers ctrl+a
xdotool type --delay 5 "$target"
sleep 0.3
xdotool key Return
wait_window "^verslag.txt.dc$" >/dev/null
sleep 0.5
shot 03-overwrite.png
xdotool key Return  # the default: No
gone "^verslag.txt.dc$"
wait_window "^(Save|Opslaan)" >/dev/null
sleep 0.5
shot 04-save-again.png
xdotool key Escape
gone "^(Save|Opslaan)"
if [ "$(cat "$target")" = precious ]; then
  echo "after No: $target untouched"
else
  echo "after No: $target CHANGED" >&2
  exit 1
fi
cleanup

# ---- The Analyse dialog on a 1024x600 screen, then on 1920x1080 at scale factor 2.
analyse() {  # screenshot name
  main=$(wait_window "^Brask en Ilu")
  xdotool windowactivate --sync "$main"
  xdotool key ctrl+shift+a
  dialog=$(wait_window "^Analyse")
  sleep 8  # the analysis of the small file, with every chain of up to three stages
  xwininfo -id "$dialog" | awk '/Absolute upper-left|Width:|Height:/' | tr -s ' ' | paste -sd ' '
  shot "$1"
}
session 1024x600 "$input"
analyse 05-analyse-1024x600.png
cleanup
QT_SCALE_FACTOR=2 session 1920x1080 "$input"
analyse 06-analyse-scale2.png
cleanup
