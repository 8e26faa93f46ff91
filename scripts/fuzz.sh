#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a few seconds on its seeds,
# several at a time (half the cores, at most 8). Inputs that crash a target are kept in
# build-fuzz/artifacts/.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORLUNE_FUZZ=ON -DVORLUNE_GUI=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)"
shopt -s nullglob
targets=(build-fuzz/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi
jobs=$(( $(nproc) / 2 ))
(( jobs < 1 )) && jobs=1
(( jobs > 8 )) && jobs=8
artifacts=$PWD/build-fuzz/artifacts
mkdir -p "$artifacts"

run_one() {
  local target=$1 seconds=$2 artifacts=$3
  local name seeds work
  name=$(basename "$target")
  seeds=fuzz/corpus/${name#fuzz_}
  work=$(mktemp -d)
  if [ -d "$seeds" ]; then cp -r "$seeds"/. "$work"/ 2>/dev/null || true; fi
  if "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
       -artifact_prefix="$artifacts/$name-" "$work" >"$work.log" 2>&1; then
    echo "-- $name (${seconds}s) ok"
    rm -rf "$work" "$work.log"
    return 0
  fi
  echo "-- $name FAILED"
  tail -50 "$work.log"
  rm -rf "$work" "$work.log"
  return 1
}
export -f run_one
echo "${#targets[@]} targets, $jobs at a time"
if ! printf '%s\n' "${targets[@]}" |
     xargs -P "$jobs" -I{} bash -c 'run_one "$1" "$2" "$3"' _ {} "$seconds" "$artifacts"; then
  echo "fuzzing found a failure (inputs in $artifacts)"
  exit 1
fi
