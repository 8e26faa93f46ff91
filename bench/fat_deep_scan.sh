#!/usr/bin/env bash
# The deep scan of a 1 GiB FAT32 image as a user runs it (vorlune-cli scan --deep, one whole
# process) next to `cat IMAGE > /dev/null`, both with the image in the page cache. Prints
# each one's wall time, throughput and peak resident memory, and the scan's throughput as a
# share of cat's. The deep scan runs the complete searchers registered in the build; the
# test CompleteController.RunsTheRegisteredCompleteSearchers names them (the FAT searcher
# alone so far).
#
#   bash bench/fat_deep_scan.sh [IMAGE] [VORLUNE_CLI]
# IMAGE defaults to the FAT32 image of ../shared/bench/make_fs_images.sh, made once under
# /tmp/vorlune-bench-fs (20 000 files in 200 folders, every tenth deleted; a few minutes).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
image=${1:-}
cli=${2:-$here/build/cli/vorlune-cli}
if [ -z "$image" ]; then
  image=/tmp/vorlune-bench-fs/fat32.img
  if [ ! -f "$image" ]; then
    sh "$here/../shared/bench/make_fs_images.sh" /tmp/vorlune-bench-fs >/dev/null
  fi
fi
[ -x "$cli" ] || { echo "no vorlune-cli at $cli (build it first)" >&2; exit 2; }
[ -f "$image" ] || { echo "no image $image" >&2; exit 2; }
. "$here/bench/against_cat.sh"

against_cat 1 "$image" "deep scan" "$cli" scan --deep --progress none --json /dev/null "$image"
