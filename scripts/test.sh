#!/usr/bin/env bash
# Builds Vorlune twice, normally and with AddressSanitizer + UndefinedBehaviorSanitizer,
# and runs every test of each build once it is built. Installs the missing packages of
# .ci/packages first (as root, or through sudo). The integration tests need root: loop
# devices, FUSE, mounts.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-packages.sh
jobs=$(nproc)
gui=${VORLUNE_GUI:-ON}

build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DVORLUNE_GUI="$gui" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# Free disk space in KiB where the builds go.
free_kib() { df -Pk . | awk 'NR == 2 { print $4 }'; }

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp
# Tests that attach loop devices or mount file systems take turns through a CTest resource
# lock (tests/CMakeLists.txt); every other test runs beside them.
status=0
build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== ctest (normal build)"
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
# The sanitizer build needs about 1.8 GB. On a machine short of disk the normal build's
# object files (about 0.4 GB; its programs stay) make room first, once its tests are done;
# a later build of that tree compiles them again.
if [ "$(free_kib)" -lt $((3 * 1024 * 1024)) ]; then
  echo "== under 3 GiB of disk free: removing the normal build's object files"
  find build -name '*.o' -delete
fi
build build-sanitize -DCMAKE_BUILD_TYPE=Debug -DVORLUNE_SANITIZE=ON -DVORLUNE_BENCH=OFF
echo "== ctest (sanitizer build)"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs" || status=1
exit $status
