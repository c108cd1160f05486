#!/usr/bin/env bash
# make-corpus.sh OUT
#
# Builds the corpus of real pictures that the tests and benchmarks read
# (through ZEM_CORPUS) into OUT, once:
#   jpeg/, png/  JPEG and PNG pictures under 4 megapixels
#   gif/         every GIF, animated ones among them
#   large/       JPEG and PNG pictures of 4 megapixels or more
#   bad/         files that must be refused, or survived: truncated, empty,
#                misnamed, EXIF blocks without a picture
#   MANIFEST.tsv one line per file: dir, name, bytes, width, height, frames,
#                the Debian package it came from, and where in it
#
# The pictures are the test data and artwork of Debian packages, fetched with
# apt-get download and unpacked with dpkg-deb (nothing is installed): the
# test images of scikit-image, goexif and imaging, the demo GIFs of Tk and
# of Go's image library, and the Plasma wallpapers (real photographs, and
# large renders). A few more are made from those with ImageMagick and
# exiftool, named derived-* and camera-*: camera-sized JPEGs with an EXIF
# thumbnail, a large PNG, large and animated GIFs, and broken files.
#
# A corpus counts as built when its manifest is there and every file it
# lists has the size it lists; anything else is built again from scratch (a
# benchmark killed while it worked on the corpus can leave a file renamed).
# Needs the Debian archive (the package lists are updated when a package
# cannot be found), dpkg-deb, ImageMagick and exiftool; about 85 MB, a minute.
set -euo pipefail

out=${1:?usage: make-corpus.sh OUT}

built() {
  [ -s "$out/MANIFEST.tsv" ] || return 1
  local dir name bytes
  while IFS=$'\t' read -r dir name bytes _; do
    if [ "$(stat -c %s "$out/$dir/$name" 2>/dev/null)" != "$bytes" ]; then
      echo "corpus: $dir/$name is missing or changed" >&2
      return 1
    fi
  done < <(tail -n +2 "$out/MANIFEST.tsv")
}
if built; then exit 0; fi

for tool in apt-get apt-cache dpkg-deb convert identify exiftool; do
  command -v "$tool" >/dev/null || { echo "make-corpus: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

rm -rf -- "$out"
mkdir -p "$out"/{jpeg,png,gif,large,bad}
out=$(cd "$out" && pwd)
manifest=$out/MANIFEST.tsv
printf 'dir\tname\tbytes\twidth\theight\tframes\tpackage\torigin\n' >"$manifest"

work=$(mktemp -d /tmp/zem-corpus.XXXXXX)
trap 'rm -rf -- "$work"' EXIT
# apt-get download drops privileges to _apt, which must be able to write here.
chmod 755 "$work"

# Go's sources come in a package named after the Go version.
gosrc=$(apt-cache depends golang-src 2>/dev/null | awk '/Depends: golang-1\.[0-9]+-src/ {print $2; exit}')
packages=(python3-skimage golang-github-rwcarlsen-goexif-dev golang-github-disintegration-imaging-dev
          plasma-workspace-wallpapers tk8.6-doc "${gosrc:-golang-1.19-src}")

fetch() {
  (cd "$work" && apt-get download "${packages[@]}") >"$work/download.log" 2>&1
}
echo "corpus: fetching ${packages[*]}"
if ! fetch; then
  echo "corpus: updating the package lists"
  if [ "$(id -u)" -eq 0 ]; then apt-get update -qq; else sudo apt-get update -qq; fi
  fetch || { cat "$work/download.log" >&2; echo "make-corpus: apt-get download failed" >&2; exit 1; }
fi
root=$work/root
mkdir -p "$root"
declare -A version
for deb in "$work"/*.deb; do
  dpkg-deb -x "$deb" "$root"
  version[$(dpkg-deb -f "$deb" Package)]=$(dpkg-deb -f "$deb" Version)
done

# add FILE NAME PACKAGE ORIGIN [DIR]
# Copies FILE into the corpus as NAME and lists it. Without DIR the folder
# follows from the name's extension and the picture's size.
add() {
  local file=$1 name=$2 package=$3 origin=$4 dir=${5:-}
  local w=0 h=0 frames=0 size
  size=$(identify -format '%w %h\n' "$file" 2>/dev/null | head -n 1) || true
  if [ -n "$size" ]; then
    read -r w h <<<"$size"
    frames=$(identify -format '.\n' "$file" 2>/dev/null | wc -l) || frames=0
  fi
  if [ "$w" -eq 0 ] || [ "$h" -eq 0 ]; then w=0 h=0 frames=0; fi
  if [ -z "$dir" ]; then
    case ${name,,} in
      *.gif) dir=gif ;;
      *) if [ $((w * h)) -ge 4000000 ]; then dir=large
         elif [[ ${name,,} == *.png ]]; then dir=png
         else dir=jpeg; fi ;;
    esac
  fi
  [ -n "${version[$package]:-}" ] && package="$package ${version[$package]}"
  cp -- "$file" "$out/$dir/$name"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$dir" "$name" "$(stat -c %s "$out/$dir/$name")" \
    "$w" "$h" "$frames" "$package" "$origin" >>"$manifest"
}
decodes() {
  local w
  w=$(identify -format '%w\n' "$1" 2>/dev/null | head -n 1) || true
  [ -n "$w" ] && [ "$w" != 0 ]
}

echo "corpus: scikit-image"
sk=$root/usr/lib/python3/dist-packages/skimage/data
for f in astronaut brick bw_text camera cell checker_bilevel chelsea chessboard_GRAY chessboard_RGB clock_motion \
         coffee coins color foo3x5x4indexed grass gravel green_palette horse ihc logo microaneurysms moon \
         motorcycle_left motorcycle_right page palette_color palette_gray phantom text block; do
  add "$sk/$f.png" "sk-$f.png" python3-skimage "skimage/data/$f.png"
done
for f in hubble_deep_field retina rocket; do add "$sk/$f.jpg" "sk-$f.jpg" python3-skimage "skimage/data/$f.jpg"; done
add "$sk/no_time_for_that_tiny.gif" sk-no_time_for_that_tiny.gif python3-skimage "skimage/data, animated"
add "$sk/truncated.jpg" sk-truncated.jpg python3-skimage "skimage/data/truncated.jpg, cut short" bad

echo "corpus: goexif"
gx=$root/usr/share/gocode/src/github.com/rwcarlsen/goexif/exif
pkg=golang-github-rwcarlsen-goexif-dev
add "$gx/sample1.jpg" goexif-sample1.jpg $pkg "exif/sample1.jpg: Nikon EXIF with a 160x120 thumbnail"
for f in "$gx"/samples/*.jpg; do
  b=${f##*/}
  # Most samples are camera EXIF blocks cut from photos, with no picture.
  if decodes "$f"; then add "$f" "goexif-$b" $pkg "exif/samples/$b"
  else add "$f" "goexif-exifonly-$b" $pkg "exif/samples/$b: EXIF only, no picture" bad; fi
done
for f in "$gx"/corrupt/*.jpg; do add "$f" "goexif-corrupt-${f##*/}" $pkg "exif/corrupt/${f##*/}" bad; done

echo "corpus: imaging"
im=$root/usr/share/gocode/src/github.com/disintegration/imaging/testdata
for f in branches.jpg branches.png flowers.png flowers_small.png out_example.jpg orientation_{0..8}.jpg; do
  add "$im/$f" "imaging-$f" golang-github-disintegration-imaging-dev "testdata/$f"
done

echo "corpus: GIFs of Tk and Go"
for f in earth earthris tcllogo; do
  add "$root/usr/share/doc/tk8.6-doc/demos/images/$f.gif" "tk-$f.gif" tk8.6-doc "demos/images/$f.gif"
done
for f in "$root"/usr/share/go-1.*/src/image/testdata/*.gif; do
  add "$f" "go-${f##*/}" "${gosrc:-golang-1.19-src}" "src/image/testdata/${f##*/}"
done

echo "corpus: Plasma wallpapers"
wp=$root/usr/share/wallpapers
wallpaper() { echo "$wp/$1/contents/images/$2"; }
for p in BytheWater ColdRipple ColorfulCups EveningGlow FallenLeaf OneStandsOut Path; do
  add "$(wallpaper $p 2560x1600.jpg)" "wp-$p-2560x1600.jpg" plasma-workspace-wallpapers "wallpapers/$p, a photograph"
done
for p in Canopee:3840x2160 Cascade:3840x2160 MilkyWay:5120x2880 IceCold:5120x2880 Kay:5120x2880; do
  add "$(wallpaper "${p%:*}" "${p#*:}.png")" "wp-${p%:*}-${p#*:}.png" plasma-workspace-wallpapers "wallpapers/${p%:*}, a render"
done
for p in Volna SafeLanding; do
  add "$(wallpaper $p 5120x2880.jpg)" "wp-$p-5120x2880.jpg" plasma-workspace-wallpapers "wallpapers/$p, a render"
done

echo "corpus: camera-sized JPEGs (a few seconds each)"
# A photograph enlarged to a camera's size, with fixed noise so the bytes
# per pixel come near a camera's, 4:2:0 at quality 92 as cameras write, then
# camera EXIF and a 160x120 thumbnail in IFD1.
camera() {  # SOURCE WxH NAME ORIENTATION
  local src=$1 geometry=$2 name=$3 orientation=$4 file=$work/$3
  convert "$src" -strip -resize "$geometry^" -gravity center -extent "$geometry" -seed 7 \
    -attenuate 0.4 +noise Gaussian -sampling-factor 2x2,1x1,1x1 -quality 92 "$file"
  convert "$file" -thumbnail 160x120 -strip -quality 85 "$work/thumbnail.jpg"
  exiftool -q -overwrite_original -Make=Corpus -Model="Camera-like $geometry" \
    -DateTimeOriginal="2024:06:01 12:00:00" -Orientation#="$orientation" \
    "-ThumbnailImage<=$work/thumbnail.jpg" "$file"
  if [ "$(exiftool -q -q -b -ThumbnailImage "$file" | head -c 2 | od -An -tx1 | tr -d ' \n')" != ffd8 ]; then
    echo "make-corpus: $name has no EXIF thumbnail" >&2; exit 1
  fi
  add "$file" "$name" derived "$(basename "$(dirname "$(dirname "$(dirname "$src")")")") enlarged, noise, EXIF thumbnail 160x120, orientation $orientation" large
}
camera "$(wallpaper EveningGlow 2560x1600.jpg)" 4000x3000 camera-4000x3000-a.jpg 1
camera "$(wallpaper Path 2560x1600.jpg)" 4000x3000 camera-4000x3000-b.jpg 1
camera "$(wallpaper FallenLeaf 2560x1600.jpg)" 6000x4000 camera-6000x4000-a.jpg 1
camera "$(wallpaper ColorfulCups 2560x1600.jpg)" 6000x4000 camera-6000x4000-b.jpg 1
camera "$(wallpaper BytheWater 2560x1600.jpg)" 4000x3000 camera-4000x3000-rot6.jpg 6

echo "corpus: derived pictures"
convert "$(wallpaper EveningGlow 2560x1600.jpg)" -resize '4000x3000^' -gravity center -extent 4000x3000 -strip \
  "$work/derived-photo-4000x3000.png"
add "$work/derived-photo-4000x3000.png" derived-photo-4000x3000.png derived "EveningGlow enlarged, a photograph as PNG" large
convert "$(wallpaper ColorfulCups 2560x1600.jpg)" -resize 1280x800 -strip "$work/derived-photo-1280x800.gif"
add "$work/derived-photo-1280x800.gif" derived-photo-1280x800.gif derived "ColorfulCups in 256 dithered colours"
# 24 frames panning over a photograph.
convert "$(wallpaper Path 2560x1600.jpg)" -resize 1280x800 "$work/pan.png"
mkdir -p "$work/frames"
for i in $(seq 0 23); do
  convert "$work/pan.png" -crop "480x300+$((i * 33))+$((i * 20))" +repage "$work/frames/$(printf %02d "$i").png"
done
convert -delay 8 -loop 0 "$work"/frames/*.png -layers Optimize "$work/derived-anim-480x300x24.gif"
add "$work/derived-anim-480x300x24.gif" derived-anim-480x300x24.gif derived "24 frames panning over Path"

echo "corpus: broken files"
: >"$work/empty.jpg"
add "$work/empty.jpg" derived-empty.jpg derived "no bytes" bad
echo "this is not an image" >"$work/text.png"
add "$work/text.png" derived-text-named.png derived "text under a .png name" bad
head -c 200000 "$sk/astronaut.png" >"$work/cut.png"
add "$work/cut.png" derived-truncated-astronaut.png derived "astronaut.png cut after 200000 bytes" bad
head -c 30000 "$root/usr/share/doc/tk8.6-doc/demos/images/earth.gif" >"$work/cut.gif"
add "$work/cut.gif" derived-truncated-earth.gif derived "earth.gif cut after 30000 bytes" bad
head -c 400000 "$(wallpaper Path 2560x1600.jpg)" >"$work/cut.jpg"
add "$work/cut.jpg" derived-truncated-path.jpg derived "Path 2560x1600.jpg cut after 400000 bytes" bad
cp "$sk/chelsea.png" "$work/misnamed.jpg"
add "$work/misnamed.jpg" derived-png-named.jpg derived "a whole PNG under a .jpg name" bad

built || { echo "make-corpus: the corpus does not match its manifest" >&2; exit 1; }
awk -F'\t' 'NR > 1 { n[$1]++; b[$1] += $3 } END { for (d in n) printf "corpus: %-5s %3d files %11d bytes\n", d, n[d], b[d] }' \
  "$manifest" | sort
