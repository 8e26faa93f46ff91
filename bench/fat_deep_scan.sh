#!/usr/bin/env bash
# The deep scan of a 1 GiB FAT32 image as a user runs it (vorlune-cli scan --deep, one whole
# process) next to `cat IMAGE > /dev/null`, both with the image in the page cache. Prints
# each one's wall time, throughput and peak resident memory, and the scan's throughput as a
# share of cat's. The deep scan runs the complete searchers registered in the build; the
# test CompleteController.RunsTheRegisteredCompleteSearchers names them (the FAT searcher
# alone so far).
#
#   bash bench/fat_deep_scan.sh [IMAGE] [VORLUNE_CLI]
# IMAGE defaults to the FAT32 image of ../shared/bench/make_fs_images.sh, made once under
# /tmp/vorlune-bench-fs (20 000 files in 200 folders, every tenth deleted; a few minutes).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
image=${1:-}
cli=${2:-$here/build/cli/vorlune-cli}
if [ -z "$image" ]; then
  image=/tmp/vorlune-bench-fs/fat32.img
  if [ ! -f "$image" ]; then
    sh "$here/../shared/bench/make_fs_images.sh" /tmp/vorlune-bench-fs >/dev/null
  fi
fi
[ -x "$cli" ] || { echo "no vorlune-cli at $cli (build it first)" >&2; exit 2; }
[ -f "$image" ] || { echo "no image $image" >&2; exit 2; }
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 2; }

bytes=$(stat -c %s "$image")
cat "$image" >/dev/null  # into the page cache
measure() {  # prints "seconds peak_kib"
  local log
  log=$(mktemp)
  /usr/bin/time -f '%e %M' -o "$log" "$@" >/dev/null 2>&1 || true
  cat "$log"
  rm -f "$log"
}
read -r cat_s cat_kib < <(measure sh -c 'exec cat "$0" >/dev/null' "$image")
read -r scan_s scan_kib < <(measure "$cli" scan --deep --progress none --json /dev/null "$image")
awk -v b="$bytes" -v cs="$cat_s" -v ck="$cat_kib" -v ss="$scan_s" -v sk="$scan_kib" 'BEGIN {
  printf "cat:       %6.2f s  %7.1f MiB/s  peak %6.1f MiB\n", cs, b / 1048576 / cs, ck / 1024
  printf "deep scan: %6.2f s  %7.1f MiB/s  peak %6.1f MiB\n", ss, b / 1048576 / ss, sk / 1024
  printf "deep scan throughput / cat throughput: %.2f\n", cs / ss
}'
