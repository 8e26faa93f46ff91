#!/usr/bin/env bash
# Makes the sample disk: an MBR disk image holding a FAT32 volume (written with mtools) and
# an exFAT volume (written through exfat-fuse on a loop device), each with folders of
# photos and documents, some of them deleted afterwards.
#
# Usage: make_sample_disk.sh OUTDIR
# Writes OUTDIR/sample.img, the files put in below OUTDIR/originals/, and
# OUTDIR/manifest.tsv: one line per file put in (volume, state, folder/name on the volume,
# size, name below originals/) with state live or deleted. The exFAT lines are missing when the exFAT volume could not be
# filled (no root, loop device or /dev/fuse); the script says so on standard error.
set -euo pipefail
work=$1
export LC_ALL=C.UTF-8 TZ=UTC

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

rm -rf "$work"
mkdir -p "$work/originals/photos" "$work/originals/documents"
# Photos (PNG and BMP) and documents (text, CSV, HTML, RTF, PDF) of a few sizes, the same
# bytes on every run.
python3 - "$work/originals" <<'EOF'
import random, struct, sys, zlib
root = sys.argv[1]
rng = random.Random(2024)

def png(width, height):
    rows = b"".join(b"\0" + bytes(rng.getrandbits(8) for _ in range(width * 3))
                    for _ in range(height))
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))

def bmp(width, height):
    stride = (width * 3 + 3) & ~3
    pixels = bytes(rng.getrandbits(8) for _ in range(stride * height))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return header + info + pixels

def words(count):
    vocabulary = "disk volume cluster sector file folder photo holiday report budget summer".split()
    return " ".join(rng.choice(vocabulary) for _ in range(count))

def pdf(text):
    stream = f"BT /F1 12 Tf 72 720 Td ({text}) Tj ET".encode()
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
               b"/Resources << /Font << /F1 5 0 R >> >> >>",
               b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
               b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    out, offsets = b"%PDF-1.4\n", []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return out

files = {
    "photos/beach.png": png(160, 120), "photos/mountain.png": png(240, 180),
    "photos/family.bmp": bmp(200, 150), "photos/garden.png": png(64, 64),
    "photos/sunset.bmp": bmp(120, 90), "photos/city.png": png(320, 200),
    "documents/notes.txt": (words(400) + "\n").encode(),
    "documents/budget.csv": "".join(f"{m},{rng.randint(100, 999)}\n" for m in range(1, 400)).encode(),
    "documents/report.html": f"<html><body><p>{words(900)}</p></body></html>\n".encode(),
    "documents/letter.rtf": ("{\\rtf1\\ansi " + words(300) + "}\n").encode(),
    "documents/manual.pdf": pdf(words(12)), "documents/todo.txt": b"back up the camera card\n",
}
for name, data in files.items():
    with open(f"{root}/{name}", "wb") as f:
        f.write(data)
EOF

# Which files each volume gets, and which of them are deleted afterwards.
fat_files="photos/beach.png photos/mountain.png photos/family.bmp documents/notes.txt documents/budget.csv documents/manual.pdf"
fat_deleted="photos/mountain.png documents/budget.csv"
exfat_files="photos/garden.png photos/sunset.bmp photos/city.png documents/report.html documents/letter.rtf documents/todo.txt"
exfat_deleted="photos/city.png documents/letter.rtf"

# The FAT32 volume, written with mtools: 40 MiB with 512-byte clusters.
fat=$work/fat32.img
truncate -s 40M "$fat"
mkfs.fat -F 32 -s 1 -n SAMPLEFAT "$fat" >/dev/null
mmd -i "$fat" ::/Photos ::/Documents
for f in $fat_files; do
  case $f in photos/*) dir=Photos ;; *) dir=Documents ;; esac
  mcopy -i "$fat" "$work/originals/$f" "::/$dir/"
done
for f in $fat_deleted; do
  case $f in photos/*) dir=Photos ;; *) dir=Documents ;; esac
  mdel -i "$fat" "::/$dir/$(basename "$f")"
done

# The exFAT volume, written through exfat-fuse.
exfat=$work/exfat.img
truncate -s 38M "$exfat"
mkfs.exfat -L SAMPLEXFAT "$exfat" >/dev/null
exfat_written=no
[ -e /dev/fuse ] || as_root modprobe fuse 2>/dev/null || true
mnt=$(mktemp -d)
loop=""
cleanup() {
  mountpoint -q "$mnt" 2>/dev/null && as_root umount "$mnt"
  [ -n "$loop" ] && as_root losetup -d "$loop"
  rmdir "$mnt" 2>/dev/null || true
}
trap cleanup EXIT
# exfat-fuse mounts block devices only: the image goes through a loop device.
if loop=$(as_root losetup -f --show "$exfat" 2>/dev/null) &&
  as_root mount.exfat-fuse "$loop" "$mnt" >/dev/null 2>&1; then
  as_root mkdir -p "$mnt/Photos" "$mnt/Documents"
  for f in $exfat_files; do
    case $f in photos/*) dir=Photos ;; *) dir=Documents ;; esac
    as_root cp "$work/originals/$f" "$mnt/$dir/"
  done
  sync
  for f in $exfat_deleted; do
    case $f in photos/*) dir=Photos ;; *) dir=Documents ;; esac
    as_root rm "$mnt/$dir/$(basename "$f")"
  done
  as_root umount "$mnt"
  exfat_written=yes
else
  echo >&2 "note: exFAT volume left empty (filling it needs root, a loop device and /dev/fuse)"
fi
cleanup
trap - EXIT

# The MBR disk: FAT32 (LBA, 0x0C) from sector 2048, exFAT (0x07) after it.
disk=$work/sample.img
fat_sectors=$(( $(stat -c %s "$fat") / 512 ))
exfat_sectors=$(( $(stat -c %s "$exfat") / 512 ))
truncate -s $(( (2048 + fat_sectors + exfat_sectors + 2048) * 512 )) "$disk"
sfdisk --quiet "$disk" <<EOF
label: dos
start=2048, size=$fat_sectors, type=c
start=$(( 2048 + fat_sectors )), size=$exfat_sectors, type=7
EOF
dd if="$fat" of="$disk" bs=512 seek=2048 conv=notrunc status=none
dd if="$exfat" of="$disk" bs=512 seek=$(( 2048 + fat_sectors )) conv=notrunc status=none
rm -f "$fat" "$exfat"

# The manifest of what was put in.
{
  for f in $fat_files; do
    state=live
    case " $fat_deleted " in *" $f "*) state=deleted ;; esac
    case $f in photos/*) dir=Photos ;; *) dir=Documents ;; esac
    printf 'fat\t%s\t%s/%s\t%s\t%s\n' "$state" "$dir" "$(basename "$f")" "$(stat -c %s "$work/originals/$f")" "$f"
  done
  if [ "$exfat_written" = yes ]; then
    for f in $exfat_files; do
      state=live
      case " $exfat_deleted " in *" $f "*) state=deleted ;; esac
      case $f in photos/*) dir=Photos ;; *) dir=Documents ;; esac
      printf 'exfat\t%s\t%s/%s\t%s\t%s\n' "$state" "$dir" "$(basename "$f")" "$(stat -c %s "$work/originals/$f")" "$f"
    done
  fi
} >"$work/manifest.tsv"
