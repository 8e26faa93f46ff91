#!/bin/sh
# The deep scan of a block device read with O_DIRECT against `dd iflag=direct bs=4M` of the
# same device, side by side in one run: whole processes as users run them, timed with
# hyperfine (medians), with the machine's load and core count beside the figures.
#
#   sh bench/direct_deep_scan.sh IMG_DIR [RESULTS_DIR]
#
# IMG_DIR is made by ../shared/bench/make_image.py (image.dd + manifest.tsv); when it holds
# no image.dd the script makes the benchmark's 1 GiB image with 400 files there first:
#   python3 ../shared/bench/make_image.py --out IMG_DIR --size-mib 1024 \
#       --jpeg 120 --png 120 --pdf 80 --zip 80 --seed 1
# The image is attached read-only to a free loop device (root; detached at the end) and
# read once through its file first, so that both sides read it from the page cache of the
# backing file, through the loop device, past the page cache of the loop device itself.
# "one thread" sets VORLUNE_SCAN_THREADS=1 (the searchers in turn on the scan thread, the
# block read on a read-ahead thread of its own), for the per-searcher workers' gain.
# Needs hyperfine, losetup, dd and a built vorlune-cli (VORLUNE_CLI, default
# build/cli/vorlune-cli). RUNS timed runs per command after one warm-up (default 9).
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
PEERS=${PEERS:-$HERE/../../shared/bench}
[ -f "$PEERS/make_image.py" ] || PEERS=$HERE/../../../shared/bench
mkdir -p "$1"
IMG_DIR=$(cd "$1" && pwd)
if [ ! -f "$IMG_DIR/image.dd" ]; then
  python3 "$PEERS/make_image.py" --out "$IMG_DIR" --size-mib 1024 \
    --jpeg 120 --png 120 --pdf 80 --zip 80 --seed 1
fi
IMG=$IMG_DIR/image.dd
RES=${2:-$IMG_DIR/results-direct}
RUNS=${RUNS:-9}
CLI=$(cd "$(dirname "${VORLUNE_CLI:-$HERE/../build/cli/vorlune-cli}")" && pwd)/vorlune-cli
for tool in hyperfine losetup dd python3; do
  command -v $tool >/dev/null || { echo "direct_deep_scan.sh: $tool is needed" >&2; exit 1; }
done
[ -x "$CLI" ] || { echo "direct_deep_scan.sh: no vorlune-cli at $CLI" >&2; exit 1; }
mkdir -p "$RES"

LOOP=$(losetup -r -f --show "$IMG")
trap 'losetup -d "$LOOP"' EXIT INT TERM
cat "$IMG" > /dev/null

dd_cmd="dd if=$LOOP of=/dev/null iflag=direct bs=4M status=none"
# Exit status 3 is "nothing found" (the carving image holds no file system).
scan="$CLI scan --deep --progress none --json /dev/null $LOOP >/dev/null 2>&1; s=\$?; [ \$s -eq 0 ] || [ \$s -eq 3 ]"
scan_one="VORLUNE_SCAN_THREADS=1 $scan"
# The scan must read the device with O_DIRECT: -v says so when it falls back.
if "$CLI" scan --deep -v --progress none --json /dev/null "$LOOP" 2>&1 | grep -q "direct read"; then
  echo "direct_deep_scan.sh: the scan did not read $LOOP with O_DIRECT" >&2
  exit 1
fi
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
hyperfine --runs "$RUNS" --warmup 1 --export-json "$RES/direct.json" \
  --export-markdown "$RES/direct.md" \
  -n "dd iflag=direct bs=4M" "$dd_cmd" \
  -n "vorlune scan --deep" "$scan" \
  -n "vorlune scan --deep (one thread)" "$scan_one"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

python3 - "$RES" "$(nproc)" "$(stat -c %s "$IMG")" "$load_before" "$load_after" <<'PY'
import json, os, sys
res, cores, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
runs = {r["command"]: r for r in json.load(open(os.path.join(res, "direct.json")))["results"]}
print("cores: %s, device %d MiB, load before %s, after %s" % (cores, size >> 20, sys.argv[4], sys.argv[5]))
for name, r in runs.items():
    print("%-36s median %7.3f s  %6.2f GB/s  (min %.3f, max %.3f)" %
          (name, r["median"], size / r["median"] / 1e9, r["min"], r["max"]))
dd = runs["dd iflag=direct bs=4M"]["median"]
for name in ("vorlune scan --deep", "vorlune scan --deep (one thread)"):
    print("%s: %.2f of dd's throughput" % (name, dd / runs[name]["median"]))
print("workers against one thread: %.2f x" % (runs["vorlune scan --deep (one thread)"]["median"] /
                                               runs["vorlune scan --deep"]["median"]))
PY
