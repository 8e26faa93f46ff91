#!/bin/bash
# Resident memory of the deep scan with carving over a large sparse image: SIZE (default
# 2 TiB) of holes with a FAT32 volume near the start, a FAT16 volume in the middle and a
# FAT32 volume near the end (mkfs.fat + mcopy, no partition table), and a JPEG and a PNG of
# the carving benchmark's files just after each volume. Prints the scan's peak resident
# memory and elapsed time, and whether every volume's files and every placed picture were
# found (by path and by carved offset).
#
#   bash bench/sparse_deep_raw_memory.sh WORK_DIR [SIZE]
#
# WORK_DIR must be on a file system with sparse files (ext4, xfs, tmpfs); the image takes
# about 200 MiB of real space. Needs mkfs.fat, mtools, python3, ImageMagick (convert) and
# a built vorlune-cli (VORLUNE_CLI, default build/cli/vorlune-cli).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
PEERS=${PEERS:-$HERE/../../shared/bench}
[ -f "$PEERS/make_image.py" ] || PEERS=$HERE/../../../shared/bench
CLI=${VORLUNE_CLI:-$HERE/../build/cli/vorlune-cli}
WORK=$1
SIZE=${2:-2T}
export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8
for tool in mkfs.fat mcopy python3 truncate; do
  command -v $tool >/dev/null || { echo "sparse_deep_raw_memory.sh: $tool is needed" >&2; exit 1; }
done
mkdir -p "$WORK"
IMG=$WORK/sparse.img
rm -f "$IMG"
truncate -s "$SIZE" "$IMG"
BYTES=$(stat -c %s "$IMG")
SECTORS=$((BYTES / 512))
# Pictures from the carving generator (16 MiB image, a few files).
python3 "$PEERS/make_image.py" --out "$WORK/pics" --size-mib 16 --jpeg 3 --png 3 --pdf 0 \
  --zip 0 --seed 7 >/dev/null
mapfile -t PICS < <(ls "$WORK"/pics/files/* | head -6)

: > "$WORK/expect.tsv"
place_volume() { # NAME FATBITS START_SECTOR MIB
  local name=$1 bits=$2 start=$3 mib=$4 vol=$WORK/$1.vol
  rm -f "$vol"
  truncate -s "${mib}M" "$vol"
  mkfs.fat -F "$bits" -n "$name" "$vol" >/dev/null
  mmd -i "$vol" ::/docs
  for i in 1 2 3; do
    head -c $((50000 * i + 123)) /dev/urandom > "$WORK/$name-$i.bin"
    mcopy -i "$vol" "$WORK/$name-$i.bin" "::/docs/$name-$i.bin"
    printf 'file\t%s\t%s\n' "$name-$i.bin" "$(sha256sum < "$WORK/$name-$i.bin" | cut -c1-64)" >> "$WORK/expect.tsv"
  done
  dd if="$vol" of="$IMG" bs=512 seek="$start" conv=notrunc,sparse status=none
  rm -f "$vol"
}
place_picture() { # FILE BYTE_OFFSET
  dd if="$1" of="$IMG" bs=4096 seek=$(($2 / 4096)) conv=notrunc status=none
  printf 'carved\t%s\t%s\n' "$2" "$(stat -c %s "$1")" >> "$WORK/expect.tsv"
}
MID=$((SECTORS / 2 / 8 * 8))
END=$((SECTORS - 300 * 2048))
place_volume START 32 2048 64
place_volume MIDDLE 16 "$MID" 64
place_volume END 32 "$END" 64
place_picture "${PICS[0]}" $(((2048 + 64 * 2048) * 512 + 1048576))
place_picture "${PICS[1]}" $(((2048 + 64 * 2048) * 512 + 4 * 1048576))
place_picture "${PICS[2]}" $(((MID + 64 * 2048) * 512 + 1048576))
place_picture "${PICS[3]}" $(((MID + 64 * 2048) * 512 + 4 * 1048576))
place_picture "${PICS[4]}" $(((END + 64 * 2048) * 512 + 1048576))
place_picture "${PICS[5]}" $(((END + 64 * 2048) * 512 + 4 * 1048576))
echo "image: $BYTES bytes, $(du -k "$IMG" | cut -f1) KiB allocated"

/usr/bin/time -f "elapsed %e s, peak resident %M KiB, cpu %P" -o "$WORK/time.txt" \
  "$CLI" scan --deep --raw --progress none --json "$WORK/scan.json" "$IMG" >/dev/null || true
cat "$WORK/time.txt"
python3 - "$WORK" <<'PY'
import json, os, sys
work = sys.argv[1]
doc = json.load(open(os.path.join(work, "scan.json")))
names, carved = set(), set()
for tree in doc["trees"]:
    for node in tree["nodes"]:
        if node["dir"]:
            continue
        names.add(node["name"])
        if tree["searcher"] == "raw" and "offset" in node:
            carved.add((node["offset"], node["size"]))
missing = 0
for line in open(os.path.join(work, "expect.tsv")):
    kind, a, b = line.rstrip("\n").split("\t")
    ok = a in names if kind == "file" else (int(a), int(b)) in carved
    missing += not ok
    print("%-6s %-32s %s" % (kind, a, "found" if ok else "MISSING"))
print("all found" if not missing else "%d missing" % missing)
PY
