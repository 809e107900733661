#!/usr/bin/env bash
# Set-up, build and test commands for a Debian 12 machine.
#   ./build.sh run    build everything and start the window program
#   ./build.sh test   build everything and run every test
#   ./build.sh asan   build with AddressSanitizer and UndefinedBehaviorSanitizer and run the
#                     codec, pipeline and command-line tests
#   ./build.sh tsan   build with ThreadSanitizer (clang) and run the same tests; any report
#                     of a data race fails them
#   ./build.sh package  build the Debian package (build-package/datacompressie_*.deb)
# Missing Debian packages are installed with apt-get; a second run only rebuilds what changed.
set -euo pipefail
cd "$(dirname "$0")"

packages=(cmake ninja-build g++ clang qt6-base-dev qt6-translations-l10n libqt6svg6 libgtest-dev
          libzstd-dev liblz4-dev zlib1g-dev xvfb xauth)
# The Debian package: its dependencies, icons and checkers.
packages+=(dpkg-dev librsvg2-bin lintian desktop-file-utils appstream mandoc)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

jobs=$(nproc)
configure() {  # folder, extra cmake options...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

case "${1:-}" in
  run)
    configure build
    exec ./build/gui/datacompressie
    ;;
  test)
    configure build -DDC_WERROR=ON
    ctest --test-dir build --output-on-failure -j "$jobs"
    ;;
  asan)
    configure build-asan -DDC_SANITIZE=ON -DDC_BUILD_GUI=OFF -DDC_BUILD_BENCH=OFF -DDC_WERROR=ON
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE large
    ;;
  tsan)
    CC=clang CXX=clang++ configure build-tsan -DDC_TSAN=ON -DDC_BUILD_GUI=OFF \
      -DDC_BUILD_BENCH=OFF -DDC_WERROR=ON
    TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" \
      ctest --test-dir build-tsan --output-on-failure -j "$jobs" -LE large
    ;;
  package)
    # A Release build of the programs with the distribution's flags (-O2, hardening), packed by
    # CPack into build-package/datacompressie_VERSION_ARCH.deb.
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g
    configure build-package -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
      -DDC_BUILD_TESTS=OFF -DDC_BUILD_BENCH=OFF \
      "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
      "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)"
    (cd build-package && cpack -G DEB)
    ;;
  *)
    echo "usage: $0 run|test|asan|tsan|package" >&2
    exit 2
    ;;
esac
