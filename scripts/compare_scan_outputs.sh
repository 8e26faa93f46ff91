#!/usr/bin/env bash
# Runs two builds of vorlune-cli over every image of ../shared/testdata and compares what
# `scan` writes, byte for byte: the JSON document (to stdout and to a file), the text
# listing with and without --all, in the quick, deep and signature-search modes, and the
# exit statuses. For changes that must not alter the output.
#
#   bash scripts/compare_scan_outputs.sh OLD_CLI NEW_CLI [TESTDATA]
# Prints one line per difference and "N runs, M differ"; exits 1 when any differ.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
old=${1:?usage: $0 OLD_CLI NEW_CLI [TESTDATA]}
new=${2:?usage: $0 OLD_CLI NEW_CLI [TESTDATA]}
data=${3:-$here/../shared/testdata}
[ -x "$old" ] && [ -x "$new" ] || { echo "both builds of vorlune-cli must be executable" >&2; exit 2; }
[ -d "$data" ] || { echo "no test data at $data" >&2; exit 2; }
for tool in xz gzip unzip cmp; do
  command -v $tool >/dev/null || { echo "needs $tool" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

images=()
while IFS= read -r -d '' file; do
  base=$(basename "$file")
  case $base in
    *.img.xz) xz -dc "$file" > "$work/${base%.xz}"; images+=("$work/${base%.xz}") ;;
    *.img.gz) gzip -dc "$file" > "$work/${base%.gz}"; images+=("$work/${base%.gz}") ;;
    *.zip)
      mkdir -p "$work/zip-$base"; unzip -q -o "$file" -d "$work/zip-$base"
      while IFS= read -r -d '' inner; do images+=("$inner"); done \
        < <(find "$work/zip-$base" -type f -print0) ;;
    *.img|*.dd|*.raw|*.bin|*.dmg|*.iso) images+=("$file") ;;
  esac
done < <(find "$data" -path "$data/carve" -prune -o -type f -print0 | sort -z)
# A few carving fixtures for the signature search's offsets.
while IFS= read -r -d '' file; do images+=("$file"); done \
  < <(find "$data/carve" -type f -size +4k -print0 2>/dev/null | sort -z | head -z -n 12)

runs=0; differ=0
compare() {  # label, then the arguments after the cli
  local label=$1; shift
  local a=0 b=0
  "$old" "$@" > "$work/old.out" 2>/dev/null || a=$?
  "$new" "$@" > "$work/new.out" 2>/dev/null || b=$?
  runs=$((runs + 1))
  if [ "$a" != "$b" ] || ! cmp -s "$work/old.out" "$work/new.out"; then
    differ=$((differ + 1))
    echo "DIFFERS ($a/$b): $label"
  fi
}
for image in "${images[@]}"; do
  name=${image#"$data"/}
  for mode in "" --deep --raw; do
    compare "$name $mode json" scan $mode --progress none --json - "$image"
    compare "$name $mode text" scan $mode --progress none "$image"
    compare "$name $mode text --all" scan $mode --progress none --all "$image"
  done
  # The document written to a file beside the listing.
  a=0; b=0
  "$old" scan --progress none --json "$work/old.json" "$image" > "$work/old.txt" 2>/dev/null || a=$?
  "$new" scan --progress none --json "$work/new.json" "$image" > "$work/new.txt" 2>/dev/null || b=$?
  runs=$((runs + 1))
  if [ "$a" != "$b" ] || ! cmp -s "$work/old.txt" "$work/new.txt" ||
     { [ -f "$work/old.json" ] && ! cmp -s "$work/old.json" "$work/new.json"; }; then
    differ=$((differ + 1)); echo "DIFFERS ($a/$b): $name json file"
  fi
  rm -f "$work/old.json" "$work/new.json"
done
echo "${#images[@]} images, $runs runs, $differ differ"
[ "$differ" = 0 ]
