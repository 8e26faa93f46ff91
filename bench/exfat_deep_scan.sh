#!/usr/bin/env bash
# Every sector of a 1 GiB image of random bytes with one exFAT volume in it (64 MiB at the
# unaligned sector 1048579, files written through exfat-fuse) through the exFAT deep searcher
# alone (bench_exfat_deep_pass, one whole process: the complete controller's block loop with
# only that searcher, then its volume assembly), next to `cat IMAGE > /dev/null`, both with the
# image in the page cache. Prints each one's wall time, throughput and peak resident memory
# (medians of RUNS runs), and the searcher's throughput as a share of cat's.
#
#   bash bench/exfat_deep_scan.sh [RUNS] [BENCH_BINARY]
# The image is made once under /tmp/vorlune-bench-exfat (needs root: loop device and FUSE).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
pass=${2:-$here/build/bench/bench_exfat_deep_pass}
dir=/tmp/vorlune-bench-exfat
image=$dir/random-with-exfat.img
[ -x "$pass" ] || { echo "no $pass (build with -DVORLUNE_BENCH=ON)" >&2; exit 2; }
. "$here/bench/against_cat.sh"
if [ ! -f "$image" ]; then
  for tool in mkfs.exfat mount.exfat-fuse losetup; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
  done
  mkdir -p "$dir"
  head -c 1G /dev/urandom >"$image.part"
  truncate -s 64M "$dir/volume.img"
  mkfs.exfat "$dir/volume.img" >/dev/null
  mnt=$(mktemp -d)
  loop=$(losetup -f --show "$dir/volume.img")
  trap 'mountpoint -q "$mnt" && umount "$mnt"; losetup -d "$loop" 2>/dev/null; rmdir "$mnt"' EXIT
  mount.exfat-fuse "$loop" "$mnt" >/dev/null
  for d in $(seq 1 20); do
    mkdir -p "$mnt/dir$d/sub"
    for f in $(seq 1 10); do head -c $((f * 3000)) /dev/urandom >"$mnt/dir$d/sub/file$f.bin"; done
  done
  sync
  umount "$mnt"
  losetup -d "$loop"
  trap - EXIT
  rmdir "$mnt"
  dd if="$dir/volume.img" of="$image.part" bs=512 seek=1048579 conv=notrunc status=none
  rm -f "$dir/volume.img"
  mv "$image.part" "$image"
fi

"$pass" "$image" | head -3
against_cat "$runs" "$image" "exFAT searcher" "$pass" "$image"
