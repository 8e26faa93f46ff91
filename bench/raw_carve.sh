#!/bin/sh
# The signature search against PhotoRec and against cat (the read floor) on one carving image,
# side by side in one run: whole processes as users run them, timed with hyperfine, each output
# scored against the image's manifest.
#
#   sh bench/raw_carve.sh IMG_DIR [RESULTS_DIR]
#
# IMG_DIR is made by ../shared/bench/make_image.py (image.dd + manifest.tsv); when it
# holds no image.dd, the script makes the benchmark's image there first (bench/carve_setup.sh)
# (PDFs with and without an incremental update, so with one or two "%%EOF", and ZIPs with
# and without an archive comment). TIMED=0 runs each command once, untimed, and only
# scores the outputs.
# Needs hyperfine and testdisk (photorec), Debian packages, and a built vorlune-cli
# (VORLUNE_CLI, default build/cli/vorlune-cli). Outputs go to $OUT_ROOT (a tmpfs by
# default) so that writing them does not compete with reading the image. RUNS timed runs
# per command after one warm-up (default 5). CORE (default 2): the core of the one-core
# runs, where every thread of a command is pinned to that one core.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/carve_setup.sh"
carve_setup raw_carve.sh "$1" hyperfine photorec taskset python3
RES=${2:-$IMG_DIR/results-raw}
OUT_ROOT=${OUT_ROOT:-/dev/shm/vorlune_raw_out}
RUNS=${RUNS:-5}
TIMED=${TIMED:-1}
CORE=${CORE:-2}
mkdir -p "$RES" "$OUT_ROOT"

vorlune_scan="$CLI scan --raw --progress none --json /dev/null $IMG >/dev/null"
# The sector tests of each block split over eight threads, against the default (the
# searcher's thread alone), for the pool's gain.
vorlune_scan_eight="VORLUNE_SCAN_THREADS=8 $vorlune_scan"
vorlune_recover="rm -rf $OUT_ROOT/vorlune && $CLI recover --raw --progress none --to $OUT_ROOT/vorlune $IMG >/dev/null"
photorec_sel=$(carver_cmd photorec_sel "$IMG" "$OUT_ROOT/photorec_sel")
photorec_all=$(carver_cmd photorec_all "$IMG" "$OUT_ROOT/photorec_all")
one() { echo "taskset -c $CORE sh -c '$1'"; }

cat "$IMG" > /dev/null
if [ "$TIMED" = 1 ]; then
hyperfine --runs "$RUNS" --warmup 1 \
  --export-markdown "$RES/raw_carve.md" --export-json "$RES/raw_carve.json" \
  -n "cat" "cat $IMG > /dev/null" \
  -n "vorlune scan --raw" "$vorlune_scan" \
  -n "vorlune scan --raw (8 threads)" "$vorlune_scan_eight" \
  -n "vorlune recover --raw" "$vorlune_recover" \
  -n "photorec_sel" "$photorec_sel" \
  -n "photorec_all" "$photorec_all" \
  -n "vorlune recover --raw (one core)" "$(one "$vorlune_recover")" \
  -n "photorec_sel (one core)" "$(one "$photorec_sel")" \
  -n "photorec_all (one core)" "$(one "$photorec_all")"
else
  for cmd in "$vorlune_recover" "$photorec_sel" "$photorec_all"; do sh -c "$cmd"; done
  echo "(untimed run)" > "$RES/raw_carve.md"
fi

# Accuracy of the last run of each.
python3 "$PEERS/score.py" "$IMG_DIR" "$OUT_ROOT/vorlune/recovered_raw_files_01/Disk" --kinds > "$RES/score_vorlune.txt"
python3 "$PEERS/score.py" "$IMG_DIR" "$OUT_ROOT/photorec_sel" --kinds > "$RES/score_photorec_sel.txt"
python3 "$PEERS/score.py" "$IMG_DIR" "$OUT_ROOT/photorec_all" --kinds > "$RES/score_photorec_all.txt"
for f in "$RES"/score_*.txt; do echo "== $(basename "$f")"; cat "$f"; done
# The scored counts side by side: exact / overlong / truncated / missed of each family.
python3 - "$RES" <<'PY'
import os, sys
res = sys.argv[1]
tools = ["vorlune", "photorec_sel", "photorec_all"]
table = {}
for t in tools:
    for line in open(os.path.join(res, "score_%s.txt" % t)):
        f = line.split()
        if len(f) == 6 and f[1].isdigit():
            table.setdefault(f[0], {})[t] = "%s/%s/%s/%s" % tuple(f[2:6])
print("%-18s" % "family (e/o/t/m)" + "".join("%16s" % t for t in tools))
for family, row in table.items():
    print("%-18s" % family + "".join("%16s" % row.get(t, "-") for t in tools))
PY
cat "$RES/raw_carve.md"
[ "$TIMED" = 1 ] || exit 0
# Throughputs and the ratios of the issue: scan --raw against PhotoRec with every family and
# against cat, with the core count and the byte-exact counts of both sides.
python3 - "$RES" "$(nproc)" "$(stat -c %s "$IMG")" "$(carve_exact "$RES" vorlune)" \
  "$(carve_exact "$RES" photorec_all)" <<'PY'
import json, os, sys
res, cores, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
exact = {"vorlune": sys.argv[4], "photorec_all": sys.argv[5]}
runs = {r["command"]: r["median"] for r in json.load(open(os.path.join(res, "raw_carve.json")))["results"]}
print("cores: %s, image %d MiB" % (cores, size >> 20))
for name, median in runs.items():
    print("%-36s median %7.3f s  %6.2f GB/s" % (name, median, size / median / 1e9))
scan = runs["vorlune scan --raw"]
print("scan --raw: %.2f x PhotoRec (all families), %.2f of cat's throughput; 8 threads: %.2f x" %
      (runs["photorec_all"] / scan, runs["cat"] / scan, scan / runs["vorlune scan --raw (8 threads)"]))
print("byte-exact files: vorlune %s, photorec_all %s" % (exact["vorlune"], exact["photorec_all"]))
PY
