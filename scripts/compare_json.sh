#!/usr/bin/env bash
# Before/after check for changes that must not change behaviour: scans every image of
# ../shared/testdata (and the images its make-images.sh builds) with one vorlune-cli into a
# folder, and compares two such folders.
#
#   scripts/compare_json.sh record CLI OUTDIR    scan everything with CLI, results into OUTDIR
#   scripts/compare_json.sh diff OLD NEW         compare two OUTDIRs; exit 1 on any difference
#
# Per source and mode, OUTDIR keeps NAME.MODE.json (the --json document), NAME.MODE.txt (the
# printed tree), NAME.MODE.err (standard error) and NAME.MODE.status (the exit status). The
# modes: --quick for every image, --deep for every image, --deep --raw for the images
# make-images.sh builds, --raw for each carving sample. Nothing is ignored in the comparison:
# the JSON documents are compared as parsed values (key order and layout aside), the other
# files byte for byte. Nothing in them varies between two runs of one binary (checked by
# recording twice), provided both runs read the same copies of the images: the decompressed
# and generated images are kept in VORLUNE_COMPARE_IMAGES (default
# ${TMPDIR:-/tmp}/vorlune-compare-images) and made only when missing, so a second run sees
# byte-identical sources (make-images.sh writes the time of day into its FAT entries).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
testdata=$(realpath -m "${VORLUNE_TESTDATA:-$root/../shared/testdata}")
images=${VORLUNE_COMPARE_IMAGES:-${TMPDIR:-/tmp}/vorlune-compare-images}
jobs=${VORLUNE_COMPARE_JOBS:-4}

usage() { sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 1; }
die() { echo "compare_json: $*" >&2; exit 2; }

# Fills $images once: plain copies are not needed (the shared files are read in place), only
# the compressed ones are unpacked and the generated ones made.
prepare_images() {
  [ -d "$testdata" ] || die "no test data at $testdata (set VORLUNE_TESTDATA)"
  mkdir -p "$images"
  local f out
  for f in "$testdata"/*/*.xz "$testdata"/*/*.gz; do
    [ -e "$f" ] || continue
    out="$images/unpacked/$(basename "$(dirname "$f")")/$(basename "${f%.*}")"
    [ -s "$out" ] && continue
    mkdir -p "$(dirname "$out")"
    case $f in
      *.xz) xz -dc "$f" > "$out.part" ;;
      *.gz) gzip -dc "$f" > "$out.part" ;;
    esac
    mv "$out.part" "$out"
  done
  for f in "$testdata"/*/*.zip; do
    [ -e "$f" ] || continue
    out="$images/unpacked/$(basename "$(dirname "$f")")/$(basename "${f%.zip}")"
    [ -d "$out" ] && continue
    command -v unzip >/dev/null || die "unzip is missing (apt-get install unzip)"
    mkdir -p "$out.part" && unzip -q -o "$f" -d "$out.part" && mv "$out.part" "$out"
  done
  if [ ! -f "$images/generated/.done" ]; then
    rm -rf "$images/generated"
    bash "$testdata/make-images.sh" "$images/generated" 1 > "$images/make-images.log" 2>&1 ||
      die "make-images.sh failed, see $images/make-images.log"
    touch "$images/generated/.done"
  fi
}

# One line per scan: NAME<TAB>SOURCE<TAB>MODE FLAGS
list_scans() {
  local f name
  {
    find "$testdata" -path "$testdata/carve" -prune -o -type f \
      \( -name '*.dd' -o -name '*.raw' -o -name '*.bin' -o -name '*.dmg' -o -name '*.img' \) -print
    find "$images/unpacked" -type f \( -name '*.img' -o -name '*.dd' -o -name '*.raw' -o -name '*.bin' \)
  } | sort -u | while read -r f; do
    name=$(basename "$(dirname "$f")")_$(basename "$f")
    printf '%s\t%s\t%s\n' "$name" "$f" quick
    printf '%s\t%s\t%s\n' "$name" "$f" deep
  done
  find "$images/generated" -type f \( -name '*.img' -o -name '*.iso' \) | sort | while read -r f; do
    name=generated_$(basename "$f")
    printf '%s\t%s\t%s\n' "$name" "$f" quick
    printf '%s\t%s\t%s\n' "$name" "$f" deep
    printf '%s\t%s\t%s\n' "$name" "$f" deep-raw
  done
  find "$testdata/carve" -type f ! -name '*.md' ! -name '*.sh' | sort | while read -r f; do
    printf '%s\t%s\t%s\n' "carve_$(basename "$(dirname "$f")")_$(basename "$f")" "$f" raw
  done
}

scan_one() {
  local cli=$1 out=$2 name=$3 source=$4 mode=$5 flags
  case $mode in
    quick) flags=(--quick) ;;
    deep) flags=(--deep) ;;
    raw) flags=(--raw) ;;
    deep-raw) flags=(--deep --raw) ;;
  esac
  local base="$out/$name.$mode" status=0
  TZ=UTC LC_ALL=C.UTF-8 timeout 300 "$cli" scan "${flags[@]}" --progress none --tz UTC \
    --json "$base.json" "$source" > "$base.txt" 2> "$base.err" || status=$?
  echo "$status" > "$base.status"
}

record() {
  local cli=$1 out=$2
  [ -x "$cli" ] || die "$cli is not an executable"
  cli=$(realpath "$cli")
  command -v python3 >/dev/null || die "python3 is missing"
  prepare_images
  rm -rf "$out" && mkdir -p "$out"
  export -f scan_one
  list_scans > "$out/scans.tsv"
  tr '\t' '\n' < "$out/scans.tsv" |
    xargs -d '\n' -n 3 -P "$jobs" bash -c 'scan_one "$0" "$1" "$2" "$3" "$4"' "$cli" "$out"
  echo "recorded $(wc -l < "$out/scans.tsv") scans into $out"
}

compare() {
  local old=$1 new=$2
  [ -f "$old/scans.tsv" ] && [ -f "$new/scans.tsv" ] || die "both folders must come from 'record'"
  python3 - "$old" "$new" <<'PY'
import json, os, sys, difflib
old, new = sys.argv[1], sys.argv[2]
names = sorted(set(os.listdir(old)) | set(os.listdir(new)))
def load(path):
    if not os.path.exists(path):
        return None
    with open(path, 'rb') as f:
        data = f.read()
    if path.endswith('.json'):
        try:
            return json.dumps(json.loads(data), sort_keys=True, indent=1, ensure_ascii=False)
        except ValueError:
            return 'not JSON:\n' + data.decode('utf-8', 'replace')
    return data.decode('utf-8', 'replace')
differences = 0
for name in names:
    a, b = load(os.path.join(old, name)), load(os.path.join(new, name))
    if a == b:
        continue
    differences += 1
    if a is None or b is None:
        print('only in %s: %s' % (old if b is None else new, name))
        continue
    print(''.join(list(difflib.unified_diff(a.splitlines(True), b.splitlines(True),
                                            os.path.join(old, name), os.path.join(new, name)))[:60]))
print('%d of %d files differ' % (differences, len(names)))
sys.exit(1 if differences else 0)
PY
}

case ${1:-} in
  record) [ $# -eq 3 ] || usage; record "$2" "$3" ;;
  diff) [ $# -eq 3 ] || usage; compare "$2" "$3" ;;
  *) usage ;;
esac
