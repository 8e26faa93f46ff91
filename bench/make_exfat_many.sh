#!/bin/sh
# An exFAT image holding many small files in many folders, every Nth deleted, for the
# directory-walk benchmarks (bench/scan_vs_peers.sh) at the FAT32 script's sizes.
# Formatted by mkfs.exfat with 4 KiB clusters, filled through exfat-fuse on a loop device
# (root), so the directory entries are the ones a real driver writes.
#
#   sh bench/make_exfat_many.sh OUT.img [NFILES] [NDIRS] [DELETE_EVERY] [SIZE]
# Defaults: 200 000 files in 2 000 folders, every 10th deleted, a 4 GiB image.
# Debian packages: exfatprogs exfat-fuse python3.
set -eu
IMG=$1; N=${2:-200000}; D=${3:-2000}; EVERY=${4:-10}; SIZE=${5:-4G}
for tool in mkfs.exfat mount.exfat-fuse losetup python3; do
  command -v $tool >/dev/null || { echo "make_exfat_many.sh needs $tool" >&2; exit 2; }
done
TREE=$(mktemp -d); MNT=$(mktemp -d); LOOP=
cleanup() {
  mountpoint -q "$MNT" && umount "$MNT"
  [ -n "$LOOP" ] && losetup -d "$LOOP"
  rm -rf "$TREE"; rmdir "$MNT"
}
trap cleanup EXIT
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
mkfs.exfat -c 4K -L BENCH "$IMG" > /dev/null
LOOP=$(losetup -f --show "$IMG")   # exfat-fuse wants a block device
mount.exfat-fuse "$LOOP" "$MNT"
cp -r "$TREE"/* "$MNT"/
( cd "$TREE" && find . -type f | sort | awk -v e="$EVERY" 'NR % e == 0' ) |
  ( cd "$MNT" && xargs rm -f )
