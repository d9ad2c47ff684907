#!/usr/bin/env bash
# Renders the protocol icon's PNG sizes from the SVG.  The PNGs are committed,
# so building never needs an SVG renderer; run this after changing the SVG.
set -euo pipefail
cd "$(dirname "$0")/.."
svg=data/icons/scalable/meshcore.svg

render() { # size output
    if command -v rsvg-convert >/dev/null; then
        rsvg-convert -w "$1" -h "$1" "$svg" -o "$2"
    else
        convert -background none -density 384 "$svg" -resize "$1x$1" "PNG32:$2"
    fi
}

for size in 16 22 48; do
    mkdir -p "data/icons/$size"
    render "$size" "data/icons/$size/meshcore.png"
    echo "data/icons/$size/meshcore.png"
done
