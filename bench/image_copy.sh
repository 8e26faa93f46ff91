#!/usr/bin/env bash
# Imaging a 1 GiB read-only loop device without errors, as users run it, one whole process
# each: `vorlune-cli image` next to `dd iflag=direct bs=4M` and GNU ddrescue, in turn, RUNS
# times each (default 5). Prints each one's median wall time and throughput, and the
# throughput of vorlune-cli image as a share of dd's and of ddrescue's (goal for dd: >= 0.95).
# dd and ddrescue end with the copy's last bytes still in the page cache; vorlune-cli image
# ends with them on disk (its map may claim only that), so `dd ... conv=fdatasync` is timed
# too: the same bytes on disk at exit.
#
#   bash bench/image_copy.sh [RUNS] [VORLUNE_CLI] [WORK_DIR]
# The source is a 1 GiB file of pseudo-random bytes (no zeros, so no copy can skip them)
# made once under WORK_DIR (default /tmp/vorlune-bench-image); every copy is written there.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
cli=${2:-$here/build/cli/vorlune-cli}
work=${3:-/tmp/vorlune-bench-image}
[ -x "$cli" ] || { echo "no vorlune-cli at $cli (build it first)" >&2; exit 2; }
command -v ddrescue >/dev/null || { echo "needs ddrescue (Debian package gddrescue)" >&2; exit 2; }
mkdir -p "$work"
source_file=$work/source.bin
if [ ! -f "$source_file" ] || [ "$(stat -c %s "$source_file")" != 1073741824 ]; then
  openssl enc -aes-128-ctr -pass pass:vorlune -nosalt -pbkdf2 </dev/zero 2>/dev/null |
    head -c 1073741824 >"$source_file"
fi
loop=$(losetup -f --show -r "$source_file")
trap 'losetup -d "$loop"; rm -f "$work"/copy.*' EXIT

wall() {  # prints the wall seconds of the command
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/dd.t"; : >"$work/ddsync.t"; : >"$work/ddrescue.t"; : >"$work/vorlune.t"
for ((i = 0; i < runs; i++)); do
  rm -f "$work"/copy.*
  wall dd if="$loop" of="$work/copy.dd" iflag=direct bs=4M >>"$work/dd.t"
  rm -f "$work"/copy.*
  wall dd if="$loop" of="$work/copy.dd" iflag=direct bs=4M conv=fdatasync >>"$work/ddsync.t"
  rm -f "$work"/copy.*
  wall ddrescue -q "$loop" "$work/copy.img" "$work/copy.map" >>"$work/ddrescue.t"
  rm -f "$work"/copy.*
  wall "$cli" image --progress none "$loop" "$work/copy.img" --map "$work/copy.map" >>"$work/vorlune.t"
done
dd_s=$(median <"$work/dd.t")
ddsync_s=$(median <"$work/ddsync.t")
ddrescue_s=$(median <"$work/ddrescue.t")
vorlune_s=$(median <"$work/vorlune.t")
awk -v d="$dd_s" -v ds="$ddsync_s" -v r="$ddrescue_s" -v v="$vorlune_s" -v n="$runs" 'BEGIN {
  printf "medians of %d runs, 1 GiB loop device\n", n
  printf "dd iflag=direct bs=4M: %6.2f s  %7.1f MiB/s\n", d, 1024 / d
  printf "dd ... conv=fdatasync:  %6.2f s  %7.1f MiB/s\n", ds, 1024 / ds
  printf "ddrescue:              %6.2f s  %7.1f MiB/s\n", r, 1024 / r
  printf "vorlune-cli image:     %6.2f s  %7.1f MiB/s\n", v, 1024 / v
  printf "vorlune-cli image throughput / dd: %.2f   / dd conv=fdatasync: %.2f   / ddrescue: %.2f\n", d / v, ds / v, r / v
}'
