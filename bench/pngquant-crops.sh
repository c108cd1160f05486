#!/usr/bin/env bash
# Side-by-side crops at 2x zoom (nearest neighbour, so that every pixel
# shows) of the smoothest gradients of wp-IceCold, wp-Kay and wp-MilkyWay:
# the source, today's chain, ours and the peer, from the results that
# "KEEP=DIR bench/pngquant.sh" left in DIR. Writes DIR/crops/<picture>-<n>.png.
#
#   bench/pngquant-crops.sh DIR
set -euo pipefail
dir=${1:?usage: $0 DIR (the KEEP folder of bench/pngquant.sh)}
corpus=${ZEM_CORPUS:-$(dirname "$0")/../build/corpus}
mkdir -p "$dir/crops"
# picture x y: 320x200 crops on the smooth ramps (the sky glow and the deep
# blue of IceCold, the orange and the pale blue of Kay, the magenta and the
# night blue of MilkyWay).
crops=(
  "wp-IceCold-5120x2880.png 3200 1900" "wp-IceCold-5120x2880.png 300 2500"
  "wp-Kay-5120x2880.png 2500 2300" "wp-Kay-5120x2880.png 4200 1500"
  "wp-MilkyWay-5120x2880.png 300 1500" "wp-MilkyWay-5120x2880.png 4300 2200"
)
i=0
for c in "${crops[@]}"; do
  read -r name x y <<<"$c"
  i=$((i + 1))
  panels=()
  for v in source today ours peer; do
    if [ $v = source ]; then f=$corpus/large/$name; else f=$dir/$v/$name; fi
    [ -f "$f" ] || { echo "missing $f" >&2; continue 2; }
    out=$dir/crops/.$v.png
    convert "$f" -crop "320x200+$x+$y" +repage -filter point -resize 200% \
      -gravity north -background white -splice 0x18 -font DejaVu-Sans -pointsize 14 -annotate +0+2 "$v" "$out"
    panels+=("$out")
  done
  convert "${panels[@]}" +append "$dir/crops/$(echo "$name" | cut -d- -f2)-$i.png"
done
rm -f "$dir"/crops/.*.png
ls "$dir/crops"
