#!/usr/bin/env bash
# Makes the images of the name tests in OUTDIR:
#   fat.img    FAT32 volume "NAMESVOL" written by mtools: emoji names, two names differing
#              only in the emoji, an unpaired surrogate, CJK, a dot file, a dot folder, a
#              folder "Holiday 2023". mtools writes UTF-16 without surrogate pairs, so the
#              emoji go in as private-use placeholders whose long-name units are then
#              replaced by the pairs (the short-name checksum does not cover them).
#   exfat.img  exFAT volume "NAMESXF" written through exfat-fuse: the same names, emoji
#              written by the driver itself.
#   disk.img   an MBR disk holding fat.img as its first partition.
#   gpt.img    a GPT disk whose one partition, named "Données" by sgdisk, holds a FAT32
#              volume without a label.
# Usage: make_names_images.sh OUTDIR
set -euo pipefail
out=$1
export LC_ALL=C.UTF-8 TZ=UTC
mkdir -p "$out"
cd "$out"
printf 'emoji one\n' >one.txt
printf 'emoji two\n' >two.txt
printf 'lone surrogate\n' >lone.txt
printf 'kanji\n' >cjk.txt
printf 'hidden file\n' >hidden.txt
printf 'inside a dot folder\n' >inside.txt
printf 'a day at the beach\n' >beach.txt

truncate -s 40M fat.img
mkfs.fat -F 32 -n NAMESVOL fat.img >/dev/null
mcopy -i fat.img one.txt "::/photo 1"$'\uE000\uE001'".txt"
mcopy -i fat.img two.txt "::/photo 1"$'\uE000\uE002'".txt"
mcopy -i fat.img lone.txt "::/lone "$'\uE003'".txt"
mcopy -i fat.img cjk.txt "::/日本語.txt"
mcopy -i fat.img hidden.txt "::/.hidden.txt"
mmd -i fat.img "::/.dotdir" "::/Holiday 2023"
mcopy -i fat.img inside.txt "::/.dotdir/inside.txt"
mcopy -i fat.img beach.txt "::/Holiday 2023/beach.txt"
python3 - fat.img <<'PY'
import sys
path = sys.argv[1]
data = bytearray(open(path, 'rb').read())
for placeholder, real in (("\ue000\ue001", "\ud83d\ude00"), ("\ue000\ue002", "\ud83d\ude01"),
                          ("\ue003", "\ud800")):
    old = placeholder.encode('utf-16-le')
    new = real.encode('utf-16-le', 'surrogatepass')
    assert data.count(old) == 1, placeholder
    data = data.replace(old, new)
open(path, 'wb').write(data)
PY

truncate -s 38M exfat.img
mkfs.exfat -L NAMESXF exfat.img >/dev/null
mnt=$(mktemp -d)
loop=$(losetup -f --show exfat.img)
cleanup() {
  mountpoint -q "$mnt" 2>/dev/null && umount "$mnt"
  losetup -d "$loop" 2>/dev/null || true
  rmdir "$mnt" 2>/dev/null || true
}
trap cleanup EXIT
mount.exfat-fuse "$loop" "$mnt" >/dev/null
cp one.txt "$mnt/photo 1😀.txt"
cp two.txt "$mnt/photo 1😁.txt"
cp cjk.txt "$mnt/日本語.txt"
cp hidden.txt "$mnt/.hidden.txt"
mkdir "$mnt/.dotdir" "$mnt/Holiday 2023"
cp inside.txt "$mnt/.dotdir/inside.txt"
cp beach.txt "$mnt/Holiday 2023/beach.txt"
sync
umount "$mnt"
cleanup
trap - EXIT

sectors=$(( $(stat -c %s fat.img) / 512 ))
truncate -s $(( (2048 + sectors + 2048) * 512 )) disk.img
sfdisk --quiet disk.img <<SF
label: dos
start=2048, size=$sectors, type=c
SF
dd if=fat.img of=disk.img bs=512 seek=2048 conv=notrunc status=none

truncate -s 40M plain.img
mkfs.fat -F 32 plain.img >/dev/null
mcopy -i plain.img beach.txt "::/beach.txt"
plain=$(( $(stat -c %s plain.img) / 512 ))
truncate -s $(( (2048 + plain + 2048) * 512 )) gpt.img
sgdisk --new=1:2048:$(( 2048 + plain - 1 )) --typecode=1:0700 --change-name=1:"Données" gpt.img >/dev/null
dd if=plain.img of=gpt.img bs=512 seek=2048 conv=notrunc status=none
rm -f plain.img
