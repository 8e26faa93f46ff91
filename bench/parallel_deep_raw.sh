#!/bin/sh
# The deep scan with carving (one read for the HFS+, exFAT, FAT and RAW searchers) against
# PhotoRec with every file family and against cat, side by side in one run: whole processes
# as users run them, timed with hyperfine; the carved files of both sides scored against the
# image's manifest (byte-exact counts).
#
#   sh bench/parallel_deep_raw.sh IMG_DIR [RESULTS_DIR]
#
# IMG_DIR is made by ../shared/bench/make_image.py (image.dd + manifest.tsv); when it holds
# no image.dd the script makes the benchmark's 1 GiB image with 400 files there first
# (bench/carve_setup.sh).
# The image is read once before timing, so every command reads it from the page cache.
# "one thread" runs set VORLUNE_SCAN_THREADS=1: the block loop runs the searchers in turn on
# the scan thread (the loop before the per-searcher workers), for the workers' gain; "one
# reader" sets VORLUNE_SCAN_READERS=1 (workers, one reader thread), for the second reader's.
# Needs hyperfine and testdisk (photorec), Debian packages, and a built vorlune-cli
# (VORLUNE_CLI, default build/cli/vorlune-cli). Outputs go to $OUT_ROOT (a tmpfs by default).
# RUNS timed runs per command after one warm-up (default 3).
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/carve_setup.sh"
carve_setup parallel_deep_raw.sh "$1" hyperfine photorec python3
RES=${2:-$IMG_DIR/results-deep-raw}
OUT_ROOT=${OUT_ROOT:-/dev/shm/vorlune_deep_raw_out}
RUNS=${RUNS:-3}
mkdir -p "$RES" "$OUT_ROOT"

scan="$CLI scan --deep --raw --progress none --json /dev/null $IMG >/dev/null"
scan_one="VORLUNE_SCAN_THREADS=1 $scan"
scan_reader="VORLUNE_SCAN_READERS=1 $scan"
recover="rm -rf $OUT_ROOT/vorlune && $CLI recover --deep --raw --progress none --to $OUT_ROOT/vorlune $IMG >/dev/null"
photorec_all=$(carver_cmd photorec_all "$IMG" "$OUT_ROOT/photorec_all")

cat "$IMG" > /dev/null
hyperfine --runs "$RUNS" --warmup 1 --export-json "$RES/deep_raw.json" \
  --export-markdown "$RES/deep_raw.md" \
  -n "cat" "cat $IMG > /dev/null" \
  -n "vorlune scan --deep --raw" "$scan" \
  -n "vorlune scan --deep --raw (one thread)" "$scan_one" \
  -n "vorlune scan --deep --raw (one reader)" "$scan_reader" \
  -n "vorlune recover --deep --raw" "$recover" \
  -n "photorec_all" "$photorec_all"

python3 "$PEERS/score.py" "$IMG_DIR" "$OUT_ROOT/vorlune/recovered_raw_files_01/Disk" --kinds > "$RES/score_vorlune.txt"
python3 "$PEERS/score.py" "$IMG_DIR" "$OUT_ROOT/photorec_all" --kinds > "$RES/score_photorec_all.txt"
for f in "$RES"/score_*.txt; do echo "== $(basename "$f")"; cat "$f"; done
python3 - "$RES" "$(nproc)" "$(stat -c %s "$IMG")" "$(carve_exact "$RES" vorlune)" \
  "$(carve_exact "$RES" photorec_all)" <<'PY'
import json, os, sys
res, cores, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
exact = {"vorlune": sys.argv[4], "photorec_all": sys.argv[5]}
runs = {r["command"]: r for r in json.load(open(os.path.join(res, "deep_raw.json")))["results"]}
print("cores: %s, image %d MiB, load after the runs %s" %
      (cores, size >> 20, " ".join(open("/proc/loadavg").read().split()[:3])))
for name, r in runs.items():
    print("%-40s median %7.3f s  %6.2f GB/s" % (name, r["median"], size / r["median"] / 1e9))
pr = runs["photorec_all"]["median"]
for name in ("vorlune scan --deep --raw", "vorlune recover --deep --raw"):
    print("%s: %.2f x PhotoRec's throughput, %.2f of cat's" %
          (name, pr / runs[name]["median"], runs["cat"]["median"] / runs[name]["median"]))
for other in ("one thread", "one reader"):
    print("default against %s: %.2f x" % (other, runs["vorlune scan --deep --raw (%s)" % other]["median"] /
                                           runs["vorlune scan --deep --raw"]["median"]))
print("byte-exact files: vorlune %s, photorec_all %s" % (exact["vorlune"], exact["photorec_all"]))
PY
