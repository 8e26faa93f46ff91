#!/bin/sh
# Compound documents, drawings and mail stores carved by the signature search and by
# PhotoRec in one run: an image of files written by real tools (libgsf's gsf, ezdxf,
# assimp) and the shared PST/PPT samples, each carver's output scored against the image's
# manifest with ../shared/bench/score.py.
#
#   sh bench/raw_store_carve.sh WORK_DIR [COUNT]
#
# COUNT files of each tool-made kind (default 40). Needs gsf (libgsf-bin), python3-ezdxf,
# assimp (assimp-utils), photorec (testdisk) and a built vorlune-cli (VORLUNE_CLI, default
# build/cli/vorlune-cli).
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
PEERS=${PEERS:-$HERE/../../shared/bench}
[ -f "$PEERS/carvers.sh" ] || PEERS=$HERE/../../../shared/bench
. "$PEERS/carvers.sh"
SAMPLES=$PEERS/../testdata/carve
WORK=$(mkdir -p "$1" && cd "$1" && pwd)
COUNT=${2:-40}
CLI=$(cd "$(dirname "${VORLUNE_CLI:-$HERE/../build/cli/vorlune-cli}")" && pwd)/vorlune-cli
for tool in gsf assimp photorec python3; do
  command -v $tool >/dev/null || { echo "raw_store_carve.sh: $tool is needed" >&2; exit 1; }
done
/usr/bin/python3 -c 'import ezdxf' 2>/dev/null || { echo "raw_store_carve.sh: python3-ezdxf is needed" >&2; exit 1; }
[ -x "$CLI" ] || { echo "raw_store_carve.sh: no vorlune-cli at $CLI" >&2; exit 1; }

rm -rf "$WORK/files" && mkdir -p "$WORK/files"
/usr/bin/python3 - "$WORK/files" "$COUNT" "$SAMPLES" <<'EOF'
import os, random, shutil, subprocess, sys
out, count, samples = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rng = random.Random(3)
kinds = {"doc": ["WordDocument", "1Table", "\x05SummaryInformation"],
         "xls": ["Workbook", "\x05SummaryInformation"],
         "ppt": ["PowerPoint Document", "Current User", "Pictures"],
         "ole": ["Contents", "\x01CompObj"]}
for kind, streams in kinds.items():
    for i in range(count):
        d = os.path.join(out, "src", "%s%03d" % (kind, i))
        os.makedirs(d)
        for s in streams:
            with open(os.path.join(d, s), "wb") as f:
                f.write(rng.randbytes(rng.choice([rng.randint(10, 4000), rng.randint(5000, 400000)])))
        subprocess.run(["gsf", "createole", os.path.join(out, "%s%03d.%s" % (kind, i, kind))] + streams,
                       cwd=d, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
import ezdxf
for i in range(count):
    doc = ezdxf.new(rng.choice(["R12", "R2000", "R2010"]))
    m = doc.modelspace()
    for k in range(rng.randint(5, 3000)):
        m.add_line((rng.random() * 100, rng.random() * 100), (rng.random() * 100, k))
    path = os.path.join(out, "d%03d.dxf" % i)
    doc.saveas(path)
    if i % 2:  # CR LF lines
        data = open(path, "rb").read().replace(b"\n", b"\r\n")
        open(path, "wb").write(data)
for i in range(count):
    obj = os.path.join(out, "src", "m%03d.obj" % i)
    n = rng.randint(3, 2000)
    with open(obj, "w") as f:
        for _ in range(n):
            f.write("v %f %f %f\n" % (rng.random(), rng.random(), rng.random()))
        for k in range(1, n - 1):
            f.write("f %d %d %d\n" % (k, k + 1, k + 2))
    subprocess.run(["assimp", "export", obj, os.path.join(out, "m%03d.3ds" % i)], check=True,
                   stdout=subprocess.DEVNULL)
shutil.copy(os.path.join(samples, "file-type", "fixture-sample.pst"), out)
shutil.copy(os.path.join(samples, "exiftool", "FlashPix.ppt"), out)
shutil.rmtree(os.path.join(out, "src"))
EOF

# The image: the files in a shuffled order at 4 KiB boundaries, random fill between them.
/usr/bin/python3 - "$WORK" <<'EOF'
import hashlib, os, random, sys
work = sys.argv[1]
rng = random.Random(5)
names = sorted(os.listdir(os.path.join(work, "files")))
rng.shuffle(names)
with open(os.path.join(work, "image.dd"), "wb") as img, \
        open(os.path.join(work, "manifest.tsv"), "w") as man:
    man.write("idx\ttype\toffset\tlength\tsha256\tfragments\tkind\n")
    pos = 0
    def fill(n):
        global pos
        img.write(rng.randbytes(n))
        pos += n
    fill(1 << 20)
    for i, name in enumerate(names):
        data = open(os.path.join(work, "files", name), "rb").read()
        man.write("%d\t%s\t%d\t%d\t%s\t-\t%s\n" % (i, name.rsplit(".", 1)[1], pos, len(data),
                                                  hashlib.sha256(data).hexdigest(), "tool"))
        img.write(data)
        pos += len(data)
        fill((-pos) % 4096 + 4096 * rng.randint(0, 8))
    fill(1 << 20)
EOF

OUT=$WORK/out
rm -rf "$OUT" && mkdir -p "$OUT"
t0=$(date +%s.%N)
"$CLI" recover --raw --progress none --to "$OUT/vorlune" "$WORK/image.dd" >/dev/null
t1=$(date +%s.%N)
sh -c "$(carver_cmd photorec_all "$WORK/image.dd" "$OUT/photorec_all")"
t2=$(date +%s.%N)
echo "image: $(stat -c %s "$WORK/image.dd") bytes, $(($(wc -l < "$WORK/manifest.tsv") - 1)) files"
echo "== vorlune recover --raw ($(awk "BEGIN{print $t1 - $t0}") s)"
python3 "$PEERS/score.py" "$WORK" "$OUT/vorlune/recovered_raw_files_01/Disk" --kinds
echo "== photorec_all ($(awk "BEGIN{print $t2 - $t1}") s)"
python3 "$PEERS/score.py" "$WORK" "$OUT/photorec_all" --kinds
