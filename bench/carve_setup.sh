# Set-up shared by the carving benchmarks, sourced by them (POSIX sh):
#   carve_setup NAME IMG_DIR TOOL...
# finds the peers' folder (../shared/bench: PEERS, carvers.sh loaded), makes IMG_DIR and,
# when it holds no image.dd, the benchmark's 1 GiB image with 400 files there:
#   python3 ../shared/bench/make_image.py --out IMG_DIR --size-mib 1024 \
#       --jpeg 120 --png 120 --pdf 80 --zip 80 --seed 1
# and checks that every TOOL and a built vorlune-cli (VORLUNE_CLI, default
# build/cli/vorlune-cli) are there. Sets PEERS, IMG_DIR, IMG and CLI; HERE must name the
# bench folder.
carve_setup() {
  carve_name=$1
  PEERS=${PEERS:-$HERE/../../shared/bench}
  [ -f "$PEERS/carvers.sh" ] || PEERS=$HERE/../../../shared/bench
  . "$PEERS/carvers.sh"
  mkdir -p "$2"
  IMG_DIR=$(cd "$2" && pwd)
  shift 2
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$carve_name: $tool is needed" >&2; exit 1; }
  done
  if [ ! -f "$IMG_DIR/image.dd" ]; then
    python3 "$PEERS/make_image.py" --out "$IMG_DIR" --size-mib 1024 \
      --jpeg 120 --png 120 --pdf 80 --zip 80 --seed 1
  fi
  IMG=$IMG_DIR/image.dd
  CLI=$(cd "$(dirname "${VORLUNE_CLI:-$HERE/../build/cli/vorlune-cli}")" && pwd)/vorlune-cli
  [ -x "$CLI" ] || { echo "$carve_name: no vorlune-cli at $CLI" >&2; exit 1; }
}

# carve_exact RES TOOL: "EXACT of ALL" from the ALL row of RES/score_TOOL.txt (score.py's
# counts), or "?" without one.
carve_exact() {
  awk 'NF == 6 && $1 == "ALL" { print $3 " of " $2; found = 1; exit }
       END { if (!found) print "?" }' "$1/score_$2.txt" 2>/dev/null || echo "?"
}
