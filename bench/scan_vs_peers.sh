#!/usr/bin/env bash
# The quick scan as a user runs it (`vorlune-cli scan --json - IMAGE`, one whole process,
# the document to a pipe) side by side with The Sleuth Kit's `fls -r -p IMAGE`, and the
# recovery of every file (`vorlune-cli recover --to DIR`) beside `mcopy -s` (FAT32) or
# `tsk_recover -a` (HFS+), all in one run: the two commands take turns (A B A B ...), the
# image in the page cache, and each figure is the median of RUNS runs (wall seconds, peak
# resident KiB of each run, from the timed_run program of the build: GNU time's elapsed time
# steps in hundredths of a second, too coarse for scans of a few tens of milliseconds).
# Ratios are the peer's median time over Vorlune's.
#
#   bash bench/scan_vs_peers.sh [--runs N] [--recover] [--cli PATH] IMAGE...
# Images: bench/make_fat32_many.sh, bench/make_exfat_many.sh, ../shared/bench/make_fs_images.sh
# (FAT32, exFAT) and the make_hfs_many program of the build (HFS+). A name with "hfs" in it is recovered
# beside tsk_recover, any other beside mcopy; exFAT is not recovered (mcopy cannot read it).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=5
recover=0
cli=$here/build/cli/vorlune-cli
images=()
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --recover) recover=1; shift ;;
    --cli) cli=$2; shift 2 ;;
    *) images+=("$1"); shift ;;
  esac
done
[ ${#images[@]} -gt 0 ] || { echo "usage: $0 [--runs N] [--recover] [--cli PATH] IMAGE..." >&2; exit 2; }
[ -x "$cli" ] || { echo "no vorlune-cli at $cli (build it first)" >&2; exit 2; }
timed=$(dirname "$cli")/../bench/timed_run
[ -x "$timed" ] || { echo "no timed_run at $timed (build the target timed_run)" >&2; exit 2; }
for tool in fls tsk_recover mcopy; do
  command -v $tool >/dev/null || { echo "needs $tool (Debian: sleuthkit, mtools)" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs "$@" once, its output to /dev/null; appends "seconds kib" to the file named by $1.
measure() {
  local into=$1; shift
  "$timed" -- "$@" >> "$into" || true
}
median() {  # column $2 of file $1
  sort -g -k"$2","$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END {
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
report() {  # label, file of A, file of B, names
  local a_s a_k b_s b_k
  a_s=$(median "$2" 1); a_k=$(median "$2" 2); b_s=$(median "$3" 1); b_k=$(median "$3" 2)
  awk -v l="$1" -v as="$a_s" -v ak="$a_k" -v bs="$b_s" -v bk="$b_k" -v an="$4" -v bn="$5" 'BEGIN {
    printf "%-28s %-10s %7.3f s %8.1f MiB | %-12s %7.3f s %8.1f MiB | %s/vorlune %5.2fx\n",
      l, an, as, ak / 1024, bn, bs, bk / 1024, bn, (as > 0 ? bs / as : 0) }'
}

for image in "${images[@]}"; do
  [ -f "$image" ] || { echo "no image $image" >&2; exit 2; }
  cat "$image" > /dev/null
  label=$(basename "$image")
  : > "$work/a"; : > "$work/b"
  measure /dev/null "$cli" scan --progress none --json - "$image"   # warm-up
  for _ in $(seq "$runs"); do
    measure "$work/a" "$cli" scan --progress none --json - "$image"
    measure "$work/b" fls -r -p "$image"
  done
  report "$label scan --json -" "$work/a" "$work/b" vorlune "fls -r -p"
  if [ "$recover" = 1 ] && [[ "$label" != *exfat* ]]; then
    : > "$work/a"; : > "$work/b"
    for _ in $(seq "$runs"); do
      rm -rf "$work/va" "$work/peer"; mkdir -p "$work/peer"
      measure "$work/a" "$cli" recover --progress none --quiet --to "$work/va" "$image"
      if [[ "$label" == *hfs* ]]; then
        measure "$work/b" tsk_recover -a "$image" "$work/peer"
        peer="tsk_recover"
      else
        measure "$work/b" env MTOOLS_SKIP_CHECK=1 mcopy -s -n -Q -i "$image" ::/ "$work/peer"
        peer="mcopy -s"
      fi
    done
    report "$label recover" "$work/a" "$work/b" vorlune "$peer"
    # Every file the peer copied must come back byte-identical (Vorlune also recovers the
    # deleted ones and writes its report beside them).
    root=$(find "$work/va" -mindepth 2 -maxdepth 2 -type d | head -n 1)
    checked=0; bad=0
    while IFS= read -r -d '' file; do
      rel=${file#"$work/peer"/}
      checked=$((checked + 1))
      cmp -s "$file" "$root/$rel" || bad=$((bad + 1))
    done < <(find "$work/peer" -type f -print0)
    echo "  $checked files of the peer compared, $bad differ or are missing"
  fi
done
