#!/bin/sh
# A FAT32 image holding many small files in many folders, every Nth deleted, for the
# directory-walk benchmarks at sizes above 1 GiB (the shared make_fs_images.sh makes
# 1 GiB images). mtools only: no mount, no root.
#
#   sh bench/make_fat32_many.sh OUT.img [NFILES] [NDIRS] [DELETE_EVERY] [SIZE]
# Defaults: 200 000 files in 2 000 folders, every 10th deleted, a 4 GiB image.
# Debian packages: dosfstools mtools python3.
set -eu
IMG=$1; N=${2:-200000}; D=${3:-2000}; EVERY=${4:-10}; SIZE=${5:-4G}
for tool in mkfs.vfat mcopy mdel python3; do
  command -v $tool >/dev/null || { echo "make_fat32_many.sh needs $tool" >&2; exit 2; }
done
TREE=$(mktemp -d)
trap 'rm -rf "$TREE"' EXIT
python3 - "$TREE" "$N" "$D" <<'PY'
import os, random, sys
root, n, d = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(5)
for i in range(d):
    os.makedirs(os.path.join(root, "dir%04d" % i), exist_ok=True)
for i in range(n):
    p = os.path.join(root, "dir%04d" % (i % d), "%06d_file_long_name.txt" % i)
    with open(p, "wb") as f:
        f.write(rng.randbytes(rng.randint(512, 16384)))
PY
rm -f "$IMG"; truncate -s "$SIZE" "$IMG"
mkfs.vfat -F 32 -s 8 -n BENCH "$IMG" > /dev/null
MTOOLS_SKIP_CHECK=1 mcopy -s -Q -i "$IMG" "$TREE"/* ::/
( cd "$TREE" && find . -type f | sort | awk -v e="$EVERY" 'NR % e == 0' ) |
  sed 's|^\./|::/|' | xargs -n 500 sh -c 'MTOOLS_SKIP_CHECK=1 mdel -i "$0" "$@"' "$IMG"
