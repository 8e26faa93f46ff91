#!/usr/bin/env bash
# The main job on a built-in sample: installs what it needs, builds vorlune-cli, makes an
# MBR disk image holding a FAT32 and an exFAT volume with folders of photos and documents
# (some of them deleted), recovers everything from it into ./recovered and prints what
# came back, file by file, against the files that were put in.
#
# Usage: bash scripts/sample.sh        (as root on a fresh Debian 12 machine, or with sudo)
#        bash scripts/sample.sh --gui  builds the desktop program instead and opens it on the
#                                      sample disk image (under xvfb-run when there is no
#                                      display)
set -euo pipefail
gui=0
if [ "${1:-}" = "--gui" ]; then gui=1; fi
cd "$(dirname "$0")/.."
repo=$(pwd)
work=$repo/sample
export LC_ALL=C.UTF-8 TZ=UTC

echo "== packages"
bash scripts/install-packages.sh

echo "== build"
if [ "$gui" -eq 1 ]; then
  cmake -S . -B build -G Ninja -DVORLUNE_GUI=ON >/dev/null
  cmake --build build --target Vorlune -j "${VORLUNE_JOBS:-$(nproc)}"
else
  cmake -S . -B build -G Ninja -DVORLUNE_GUI=OFF >/dev/null
  cmake --build build --target vorlune-cli -j "${VORLUNE_JOBS:-$(nproc)}"
fi
cli=$repo/build/cli/vorlune-cli

echo "== sample disk image"
bash tests/cli/make_sample_disk.sh "$work"
disk=$work/sample.img
sfdisk --list "$disk" | sed -n '/^Device/,$p'

if [ "$gui" -eq 1 ]; then
  echo "== Vorlune $disk"
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    exec "$repo/build/UI/windows/Vorlune" "$disk"
  fi
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$repo/build/UI/windows/Vorlune" "$disk"
fi

echo "== vorlune-cli recover $disk --to ./recovered"
status=0
out=$("$cli" recover "$disk" --to "$repo/recovered" --progress plain) || status=$?
echo "$out"
if [ "$status" -ne 0 ] && [ "$status" -ne 4 ]; then
  echo "vorlune-cli recover ended with status $status"
  exit "$status"
fi

echo "== what came back"
# The root folders this run made are listed, indented, under the "Recovered" line.
roots=$(echo "$out" | sed -n 's/^  \(recovered_[a-z_]*_[0-9][0-9]\)$/\1/p')
missing_count=0
while IFS=$'\t' read -r kind state path size original; do
  found=""
  for root in $roots; do
    case $root in recovered_${kind}_data_*) ;; *) continue ;; esac
    found=$(find "$repo/recovered/$root" -type f -path "*/$path" | head -1)
    [ -n "$found" ] && break
  done
  if [ -z "$found" ]; then
    # A deleted FAT entry has lost the first letter of its name: look for the content.
    for root in $roots; do
      case $root in recovered_${kind}_data_*) ;; *) continue ;; esac
      while IFS= read -r -d '' candidate; do
        if cmp -s "$candidate" "$work/originals/$original"; then found=$candidate; break; fi
      done < <(find "$repo/recovered/$root" -type f -size "${size}c" -print0)
      [ -n "$found" ] && break
    done
  fi
  if [ -z "$found" ]; then
    verdict="NOT RECOVERED"
    missing_count=$((missing_count + 1))
  elif cmp -s "$found" "$work/originals/$original"; then
    verdict="identical  ${found#"$repo"/}"
  else
    verdict="DIFFERS    ${found#"$repo"/}"
    missing_count=$((missing_count + 1))
  fi
  printf '  %-6s %-8s %-22s %8s  %s\n' "$kind" "$state" "$path" "$size" "$verdict"
done <"$work/manifest.tsv"
echo "== sample done: $(wc -l <"$work/manifest.tsv") files put in, $missing_count not recovered intact"
[ "$missing_count" -eq 0 ]
