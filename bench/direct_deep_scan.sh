#!/bin/sh
# The deep scan of a block device read with O_DIRECT against `dd iflag=direct bs=4M` of the
# same device, side by side in one run: whole processes as users run them, taken in turn,
# medians, with the machine's load and core count beside the figures.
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
# block read on a read-ahead thread of its own), for the per-searcher workers' gain; "one
# reader" sets VORLUNE_SCAN_READERS=1 (workers, one reader thread), for the second reader's.
# Needs losetup, dd, python3 and a built vorlune-cli (VORLUNE_CLI, default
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
for tool in losetup dd python3; do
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
scan_reader="VORLUNE_SCAN_READERS=1 $scan"
# The scan must read the device with O_DIRECT: -v says so when it falls back.
if "$CLI" scan --deep -v --progress none --json /dev/null "$LOOP" 2>&1 | grep -q "direct read"; then
  echo "direct_deep_scan.sh: the scan did not read $LOOP with O_DIRECT" >&2
  exit 1
fi
# The commands are taken in turn, round after round (a warm-up round first), so that a
# change of the machine's load reaches them alike; medians, and dd's time over each
# command's in the same round.
python3 - "$RES" "$(nproc)" "$(stat -c %s "$IMG")" "$RUNS" \
  "dd iflag=direct bs=4M" "$dd_cmd" \
  "vorlune scan --deep" "$scan" \
  "vorlune scan --deep (one thread)" "$scan_one" \
  "vorlune scan --deep (one reader)" "$scan_reader" <<'PY'
import json, os, statistics, subprocess, sys, time
res, cores, size, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
commands = list(zip(sys.argv[5::2], sys.argv[6::2]))
def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])
times = {name: [] for name, _ in commands}
load_before = load()
for round in range(runs + 1):
    for name, command in commands:
        start = time.perf_counter()
        status = subprocess.run(["sh", "-c", command]).returncode
        took = time.perf_counter() - start
        if status != 0:
            sys.exit("direct_deep_scan.sh: %s failed (status %d)" % (name, status))
        if round > 0:
            times[name].append(took)
load_after = load()
json.dump(times, open(os.path.join(res, "direct.json"), "w"), indent=1)
print("cores: %s, device %d MiB, %d rounds, load before %s, after %s" %
      (cores, size >> 20, runs, load_before, load_after))
dd_name = commands[0][0]
for name, _ in commands:
    t = times[name]
    print("%-36s median %7.3f s  %6.2f GB/s  (min %.3f, max %.3f)" %
          (name, statistics.median(t), size / statistics.median(t) / 1e9, min(t), max(t)))
for name, _ in commands[1:]:
    ratios = [d / t for d, t in zip(times[dd_name], times[name])]
    print("%s: %.2f of dd's throughput (median of rounds; %.2f-%.2f)" %
          (name, statistics.median(ratios), min(ratios), max(ratios)))
default = times["vorlune scan --deep"]
for other in ("one thread", "one reader"):
    ratios = [o / d for o, d in zip(times["vorlune scan --deep (%s)" % other], default)]
    print("default against %s: %.2f x (median of rounds; %.2f-%.2f)" %
          (other, statistics.median(ratios), min(ratios), max(ratios)))
PY
