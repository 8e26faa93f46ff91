#!/usr/bin/env bash
# make_fat_flood_image.sh OUT [MIB] -- an image of MIB MiB (default 1024) filled with copies
# of one real directory sector (the first sector of a folder that mtools made on a FAT32
# volume of mkfs.fat) with a copy of that volume's boot sector every 64 sectors: the worst
# case for the deep scan's candidate bookkeeping. Time it with
#   /usr/bin/time -v vorlune-cli scan --deep --progress none OUT
set -euo pipefail
out=$1
mib=${2:-1024}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1
mkfs.fat -C -F 32 -s 1 "$work/v.img" 65536 >/dev/null
mmd -i "$work/v.img" ::/docs
python3 - "$work/v.img" "$out" "$mib" <<'PY'
import sys
src, out, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(src, 'rb').read()
boot = data[:512]
folder = next(data[i:i + 512] for i in range(0, len(data), 512)
              if data[i:i + 11] == b'.          ' and data[i + 32:i + 43] == b'..         ')
chunk = boot + folder * 63
with open(out, 'wb') as f:
    for _ in range(mib * 1024 * 1024 // len(chunk)):
        f.write(chunk)
PY
