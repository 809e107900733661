#!/bin/sh
# Prints which folder of the source tree includes which: a line per folder with the project
# folders that its files include (#include "FOLDER/..."), and a second line with the headers
# beyond the C and C++ standard libraries that it includes (<unistd.h>, <sys/stat.h>, Qt, ...).
#   tools/include_graph.sh [FOLDER...]    (default: every folder with sources)
set -eu
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || set -- platform codecs pipeline analysis cli gui bench tools tests
for folder in "$@"; do
  [ -d "$folder" ] || continue
  find "$folder" -type f \( -name '*.cpp' -o -name '*.h' \) -print | sort |
    xargs -r grep -h '^[[:space:]]*#[[:space:]]*include' |
    awk -v self="$folder" '
      # "FOLDER/file.h": a project folder (the folder itself does not count).
      match($0, /"[^"\/]+\//) {
        used = substr($0, RSTART + 1, RLENGTH - 2)
        if (used != self) folders[used] = 1
        next
      }
      # <...>: the standard libraries name their headers without a folder or an ending
      # (<vector>, <cstdio>); the rest is the system or a library: <unistd.h>, <sys/stat.h>.
      match($0, /<[^>]+>/) {
        h = substr($0, RSTART + 1, RLENGTH - 2)
        if (h ~ /^Q/) others["Qt"] = 1
        else if (h ~ /\// || h ~ /\.h$/) others["<" h ">"] = 1
      }
      function sorted(set,    n, i, j, k, t, keys, out) {
        n = 0
        for (k in set) keys[++n] = k
        for (i = 2; i <= n; i++)
          for (j = i; j > 1 && keys[j - 1] > keys[j]; j--) {
            t = keys[j]; keys[j] = keys[j - 1]; keys[j - 1] = t
          }
        out = ""
        for (i = 1; i <= n; i++) out = out " " keys[i]
        return out
      }
      END {
        list = sorted(folders)
        printf "%-9s -> %s\n", self, (list == "" ? " (nothing)" : list)
        list = sorted(others)
        if (list != "") printf "%-9s    also:%s\n", "", list
      }'
done
