#!/usr/bin/env bash
# Builds the Debian package from a build folder and checks it with the distribution's tools:
# its control fields and dependencies, its file list, a round trip of the extracted command
# line, lintian, desktop-file-validate, appstreamcli and mandoc; and that an install into a
# prefix or a staging folder writes no file type cache.
#   check_package.sh CPACK CMAKE BUILD_DIR
# Exits 77 (skipped) only when one of the tools is not installed.
set -euo pipefail
cpack=$1
cmake=$2
build=$(cd "$3" && pwd)

for tool in dpkg-deb dpkg-shlibdeps lintian desktop-file-validate appstreamcli mandoc objdump; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is not installed (./build.sh installs it with the other packages)"
    exit 77
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# ---- The package ----
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack could not build the package"
  exit 1
fi
debs=("$work"/out/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "FAIL: cpack made ${#debs[@]} packages: ${debs[*]}"
  exit 1
fi
deb=${debs[0]}
echo "package: $(basename "$deb")"

# ---- Control fields ----
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = datacompressie ] || fail "Package is '$(field Package)'"
[ "$(field Section)" = utils ] || fail "Section is '$(field Section)'"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\>$ ]] ||
  fail "Maintainer '$(field Maintainer)' is not 'Name <address>'"
[ "$(dpkg-deb -f "$deb" Description | wc -l)" -ge 3 ] || fail "Description has no long text"
version=$(field Version)
depends=$(field Depends)
# The package names in Depends, one a line, without versions or alternatives' bars.
depends_names=$(sed 's/([^)]*)//g; s/|/,/g' <<<"$depends" | tr ',' '\n' | tr -d ' ')
echo "Version: $version"
echo "Depends: $depends"
# The window loads these at run time, so no library scan finds them.
for needed in libqt6svg6 qt6-translations-l10n; do
  grep -qx "$needed" <<<"$depends_names" || fail "Depends does not name $needed"
done

# ---- File list ----
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/list"
files=$(grep -v '/$' "$work/list" | sort)
expected=(
  /usr/bin/datacompressie
  /usr/bin/datacompressie-cli
  /usr/share/applications/datacompressie.desktop
  /usr/share/bash-completion/completions/datacompressie-cli
  /usr/share/doc/datacompressie/changelog.Debian.gz
  /usr/share/doc/datacompressie/copyright
  /usr/share/icons/hicolor/scalable/apps/datacompressie.svg
  /usr/share/man/man1/datacompressie-cli.1.gz
  /usr/share/man/man1/datacompressie.1.gz
  /usr/share/metainfo/nl.datacompressie.datacompressie.metainfo.xml
  /usr/share/mime/packages/datacompressie.xml
)
icon_sizes=(16 22 24 32 48 64 128 256)
for size in "${icon_sizes[@]}"; do
  expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/datacompressie.png")
done
for path in "${expected[@]}"; do
  grep -qxF "$path" <<<"$files" || fail "the package lacks $path"
done
# The file type cache (mime.cache, globs, magic, the per-type XML...) belongs to the system.
while read -r path; do
  case "$path" in
    /usr/share/mime/packages/*.xml) ;;
    /usr/share/mime/*) fail "the package holds a file type database file: $path" ;;
    /usr/*) ;;
    *) fail "the package puts a file outside /usr: $path" ;;
  esac
done <<<"$files"
echo "files:"
sed 's/^/  /' <<<"$files"

# ---- The extracted programs ----
root=$work/root
dpkg-deb -x "$deb" "$root"
cli=$root/usr/bin/datacompressie-cli
"$cli" --version >"$work/version" || fail "datacompressie-cli --version failed"
grep -qF "${version%-*}" "$work/version" ||
  fail "datacompressie-cli --version says '$(cat "$work/version")', the package is $version"
mkdir "$work/trip"
{
  for i in $(seq 1 2000); do echo "line $i of a text that repeats itself, more or less"; done
  head -c 65536 "$cli"
} >"$work/trip/sample"
cp "$work/trip/sample" "$work/trip/original"
(
  cd "$work/trip"
  "$cli" compress -C rle,lzw sample &&
    "$cli" test sample.dc &&
    "$cli" decompress -o restored sample.dc
) >"$work/trip.log" 2>&1 || {
  cat "$work/trip.log"
  fail "round trip through the extracted datacompressie-cli failed"
}
if [ -f "$work/trip/restored" ] && cmp -s "$work/trip/original" "$work/trip/restored"; then
  echo "round trip: $(stat -c %s "$work/trip/original") bytes -> $(stat -c %s "$work/trip/sample.dc") -> same bytes back"
else
  fail "the extracted datacompressie-cli did not give the original bytes back"
fi

# Every library the programs load directly comes from a package in Depends.
for program in datacompressie datacompressie-cli; do
  binary=$root/usr/bin/$program
  ldd "$binary" >"$work/ldd" 2>&1 || fail "ldd $program failed: $(cat "$work/ldd")"
  grep -q "not found" "$work/ldd" && fail "$program: $(grep "not found" "$work/ldd")"
  for lib in $(objdump -p "$binary" | awk '$1 == "NEEDED" {print $2}'); do
    path=$(awk -v lib="$lib" '$1 == lib && $2 == "=>" {print $3}' "$work/ldd")
    owner=""
    for candidate in "$path" "/usr$path" "${path#/usr}"; do
      owner=$(dpkg-query -S "$candidate" 2>/dev/null | head -n1 | cut -d: -f1) && [ -n "$owner" ] &&
        break
    done
    if [ -z "$owner" ]; then
      fail "$program needs $lib ($path), which no installed package holds"
    elif ! grep -qxF "$owner" <<<"$depends_names"; then
      fail "$program needs $lib from $owner, which Depends does not name"
    fi
  done
done

# ---- The desktop entry, its icon, the metadata and the file type agree ----
desktop=$root/usr/share/applications/datacompressie.desktop
metainfo=$root/usr/share/metainfo/nl.datacompressie.datacompressie.metainfo.xml
mime=$root/usr/share/mime/packages/datacompressie.xml
entry() { sed -n "s/^$1=//p" "$desktop"; }
exec_line=$(entry Exec)
[ -x "$root/usr/bin/${exec_line%% *}" ] || fail "Exec=$exec_line names no program of the package"
icon=$(entry Icon)
[ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] ||
  fail "Icon=$icon has no scalable icon in the package"
for size in "${icon_sizes[@]}"; do
  png=$root/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png
  [ -f "$png" ] || continue
  # A PNG's width and height are the two big-endian 32-bit words at bytes 16 to 23.
  read -r w h < <(od -An -tu1 -j16 -N8 "$png" |
    awk '{print $1*16777216 + $2*65536 + $3*256 + $4, $5*16777216 + $6*65536 + $7*256 + $8}')
  [ "$w" = "$size" ] && [ "$h" = "$size" ] || fail "$png is ${w}x$h"
done
type=$(sed -n 's/.*<mime-type type="\([^"]*\)".*/\1/p' "$mime")
[ "$(entry MimeType)" = "$type;" ] || fail "MimeType=$(entry MimeType) but the file type is $type"
grep -qF "<mediatype>$type</mediatype>" "$metainfo" || fail "the metadata does not name $type"
grep -qF '<launchable type="desktop-id">datacompressie.desktop</launchable>' "$metainfo" ||
  fail "the metadata does not launch datacompressie.desktop"

# ---- The distribution's checkers ----
echo "desktop-file-validate:"
desktop-file-validate "$desktop" || fail "desktop-file-validate found faults"
echo "appstreamcli validate --no-net:"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate failed"
for page in datacompressie datacompressie-cli; do
  echo "mandoc -Tlint $page.1:"
  mandoc -Tlint -Wwarning "$root/usr/share/man/man1/$page.1.gz" || fail "mandoc -Tlint $page.1"
done
echo "lintian:"
lintian --fail-on error --tag-display-limit 0 --info "$deb" >"$work/lintian" 2>&1 ||
  fail "lintian reports errors"
cat "$work/lintian"
grep -q '^E:' "$work/lintian" && fail "lintian: $(grep -c '^E:' "$work/lintian") errors"

# ---- An install into a prefix or a staging folder writes the file type declaration only ----
for how in prefix destdir; do
  if [ $how = prefix ]; then
    env -u DESTDIR "$cmake" --install "$build" --prefix "$work/$how/usr" >"$work/install.log" 2>&1
  else
    DESTDIR=$work/$how "$cmake" --install "$build" --prefix /usr >"$work/install.log" 2>&1
  fi || {
    cat "$work/install.log"
    fail "cmake --install ($how) failed"
  }
  staged=$(cd "$work/$how/usr/share/mime" && find . -type f | sort)
  [ "$staged" = "./packages/datacompressie.xml" ] ||
    fail "an install ($how) wrote more than the declaration under share/mime:" $staged
done

if [ "$failures" -ne 0 ]; then
  echo "$failures checks failed"
  exit 1
fi
echo "all checks passed"
