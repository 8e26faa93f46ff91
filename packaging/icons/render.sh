#!/usr/bin/env bash
# Renders the PNG sizes of the hicolor theme from vorlune.svg (rsvg-convert, Debian package
# librsvg2-bin). The PNGs are kept beside the SVG so that a build needs no renderer.
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" vorlune.svg -o "vorlune-$size.png"
done
