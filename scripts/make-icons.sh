#!/usr/bin/env bash
# Renders the one source picture, config/icons/icon.svg, into the PNG icons beside it. The PNGs are
# committed; run this after changing the picture.
set -euo pipefail
cd "$(dirname "$0")/../config/icons"
rsvg-convert -w 32 -h 32 icon.svg -o 32x32.png
rsvg-convert -w 128 -h 128 icon.svg -o 128x128.png
rsvg-convert -w 256 -h 256 icon.svg -o 128x128@2x.png
