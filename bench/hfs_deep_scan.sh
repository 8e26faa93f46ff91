#!/usr/bin/env bash
# The HFS+ deep searcher alone over a 1 GiB image holding one HFS+ volume, as one whole
# process (build/bench/bench_hfs_deep_scan scan IMAGE: the complete controller's block loop
# with the HFS+ searcher as its only searcher), next to `cat IMAGE > /dev/null`, both with
# the image in the page cache. Each runs RUNS times (default 5) in turns; prints the median
# wall time, throughput and peak resident memory of each and the median of the per-pair
# throughput ratios (scan / cat).
#
#   bash bench/hfs_deep_scan.sh [IMAGE] [RUNS]
# IMAGE defaults to /tmp/vorlune-bench-hfs/hfsplus-1g.img, written once by
# `bench_hfs_deep_scan make` (20 000 files in 200 folders, every tenth in 12 extents).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tool=${VORLUNE_BENCH_HFS:-$here/build/bench/bench_hfs_deep_scan}
image=${1:-/tmp/vorlune-bench-hfs/hfsplus-1g.img}
runs=${2:-5}
[ -x "$tool" ] || { echo "no $tool (build with -DVORLUNE_BENCH=ON first)" >&2; exit 2; }
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 2; }
if [ ! -f "$image" ]; then
  mkdir -p "$(dirname "$image")"
  "$tool" make "$image.part" && mv "$image.part" "$image"
fi
bytes=$(stat -c %s "$image")
cat "$image" >/dev/null  # into the page cache
measure() {  # prints "seconds peak_kib"
  local log
  log=$(mktemp)
  /usr/bin/time -f '%e %M' -o "$log" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; rm -f "$log"; exit 1; }
  cat "$log"
  rm -f "$log"
}
"$tool" scan "$image"
results=$(for _ in $(seq "$runs"); do
  read -r cs ck < <(measure sh -c 'exec cat "$0" >/dev/null' "$image")
  read -r ss sk < <(measure "$tool" scan "$image")
  echo "$cs $ck $ss $sk"
done)
echo "$results" | awk -v b="$bytes" '
  { cs[NR] = $1; ck[NR] = $2; ss[NR] = $3; sk[NR] = $4; r[NR] = ($3 > 0 ? $1 / $3 : 0) }
  function median(a, n,   i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  END {
    c = median(cs, NR); s = median(ss, NR); m1 = median(ck, NR); m2 = median(sk, NR)
    printf "cat:            %6.2f s  %7.1f MiB/s  peak %6.1f MiB\n", c, b / 1048576 / c, m1 / 1024
    printf "HFS+ deep scan: %6.2f s  %7.1f MiB/s  peak %6.1f MiB\n", s, b / 1048576 / s, m2 / 1024
    printf "scan throughput / cat throughput (median of %d pairs): %.2f\n", NR, median(r, NR)
  }'
