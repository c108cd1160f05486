#!/usr/bin/env bash
# The PNG chain with our pngquant-mod against the chain before it, "today"
# in the table (Debian's pngquant 2.17 at the same arguments), and against
# the peer, libvips's palette writer through sharp (quality 98, effort 10;
# bench/setup-sharp.sh pins it in build/bench-node), in one run over the
# same pictures: the corpus's png/ and the large PNGs unless files are named.
#
# Both chains are the service's: the quantiser with "--quality=10-98 -f"
# (status 99: the source goes on), then advdef -z -3 when the source has a
# colour chunk and advpng -z -3 otherwise, both ours from the tool folder.
# The peer's file is its own output. Every result is measured against its
# source by Debian's butteraugli_main (3-norm) and ssimulacra_main
# (libjxl-devtools), on the whole picture.
#
# Prints per picture: bytes, butteraugli and SSIMULACRA of the three, with
# "!" where ours is worse than 1.02x today's; then the totals beside their
# goals: bytes <= 0.75x today's and <= 0.90x the peer's, means of both
# measures no worse than the peer's, no picture worse than 1.02x today's,
# the chain's time <= 1.5x today's and pngquant-mod's memory <= 1 GB.
#
#   bench/pngquant.sh [PNG...]     (KEEP=dir keeps the results there)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
toolbin=${TOOLBIN:-$root/build/release/toolbin}
ours=${OURS:-$toolbin/pngquant-mod}
corpus=${ZEM_CORPUS:-$root/build/corpus}
node_path=$root/build/bench-node/node_modules
[ -d "$node_path/sharp" ] || { echo "sharp is missing: run bench/setup-sharp.sh" >&2; exit 1; }
for p in pngquant butteraugli_main ssimulacra_main node python3; do
  command -v $p >/dev/null || { echo "$p is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
debian_pngquant=$(command -v pngquant)

if [ $# -gt 0 ]; then
  files=("$@")
else
  files=("$corpus"/png/*.png "$corpus"/large/*.png)
fi
work=${KEEP:-$(mktemp -d)}
mkdir -p "$work"/today "$work"/ours "$work"/peer
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
# The optimiser the service picks: advdef keeps the colour chunks.
optimiser() {
  python3 - "$1" <<'PY'
import struct, sys
d = open(sys.argv[1], 'rb').read()
p, found = 8, False
while p + 8 <= len(d):
    n, t = struct.unpack('>I4s', d[p:p + 8])
    if t in (b'sRGB', b'gAMA', b'iCCP'):
        found = True
        break
    p += 12 + n
print('advdef' if found else 'advpng')
PY
}

# chain QUANTISER IN OUT: the service's steps; prints "seconds maxKB".
chain() {
  local q=$1 in=$2 out=$3 rc=0 t0 t1 opt kb
  t0=$(now)
  /usr/bin/time -o "$out.time" -f "%M" "$q" "$in" "--output=$out" --quality=10-98 -f 2>/dev/null || rc=$?
  if [ $rc -eq 99 ]; then cp "$in" "$out"; elif [ $rc -ne 0 ]; then echo "$q failed on $in ($rc)" >&2; return 1; fi
  opt=$(optimiser "$in")
  "$toolbin/$opt" -z -3 "$out"
  t1=$(now)
  kb=$(tail -1 "$out.time")
  rm -f "$out.time"
  echo "$(echo "$t1 - $t0" | bc) $kb"
}

list=$work/list.tsv
: >"$list"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for f in "${files[@]}"; do
  n=$(basename "$f")
  read -r t_today kb_today < <(chain "$debian_pngquant" "$f" "$work/today/$n")
  read -r t_ours kb_ours < <(chain "$ours" "$f" "$work/ours/$n")
  peer=$(NODE_PATH=$node_path node bench/sharp-png-anchor.js "$f" "$work/peer/$n")
  t_peer=$(echo "$peer" | cut -f3)
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$f" "$n" "$t_today" "$t_ours" "$t_peer" "$kb_today" "$kb_ours" >>"$list"
done
echo "load average after the chains: $(cut -d' ' -f1-3 /proc/loadavg)"

# The measures, several at once; a whole 15-megapixel butteraugli takes
# 4.5 GB, so large pictures go one at a time.
measure() {
  local src=${1:-} out=${2:-} b s
  [ -n "$out" ] || return 0
  b=$(butteraugli_main "$src" "$out" --pnorm 3 2>/dev/null | awk '/3-norm/ {print $2}')
  s=$(ssimulacra_main "$src" "$out" 2>/dev/null | tail -1)
  echo "${b:--} ${s:--}" >"$out.m"
}
export -f measure
while IFS=$'\t' read -r f n _; do
  for v in today ours peer; do printf '%s\t%s\n' "$f" "$work/$v/$n"; done
done <"$list" >"$work/jobs"
grep -v '/large/' "$work/jobs" | tr '\n' '\0' | tr '\t' '\n' | xargs -0 -n1 -P 6 bash -c 'set -- $1; measure "$@"' _ || true
grep '/large/' "$work/jobs" | tr '\n' '\0' | tr '\t' '\n' | xargs -0 -n1 -P 1 bash -c 'set -- $1; measure "$@"' _ || true

printf '\n%-30s %10s %10s %10s %6s %6s %7s %7s %7s %8s %8s %8s\n' picture "today B" "ours B" "peer B" "o/t" "o/p" "BA t" "BA o" "BA p" "SSIMU t" "SSIMU o" "SSIMU p"
while IFS=$'\t' read -r f n t_today t_ours t_peer kb_today kb_ours; do
  bt=$(stat -c %s "$work/today/$n"); bo=$(stat -c %s "$work/ours/$n"); bp=$(stat -c %s "$work/peer/$n")
  read -r at st <"$work/today/$n.m"; read -r ao so <"$work/ours/$n.m"; read -r ap sp <"$work/peer/$n.m"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$n" "$bt" "$bo" "$bp" "$at" "$ao" "$ap" "$st" "$so" "$sp" \
    "$t_today" "$t_ours" "$t_peer" "$kb_today" "$kb_ours"
done <"$list" | awk -F'\t' '
  function worse(o, t) { return (o != "-" && t != "-" && o > 1.02 * t) ? "!" : " " }
  {
    printf "%-30s %10d %10d %10d %6.3f %6.3f %7.3f %6.3f%s %7.3f %8.5f %7.5f%s %8.5f\n", $1, $2, $3, $4, $3 / $2, $3 / $4,
      $5, $6, worse($6, $5), $7, $8, $9, worse($9, $8), $10
    T += $2; O += $3; P += $4; tt += $11; to += $12; tp += $13
    if ($15 > mem) mem = $15
    if (worse($6, $5) == "!" || worse($9, $8) == "!") bad++
    if ($6 != "-" && $7 != "-") { nb++; sbo += $6; sbp += $7; sbt += $5 }
    if ($9 != "-" && $10 != "-") { ns++; sso += $9; ssp += $10; sst += $8 }
    n++
  }
  END {
    printf "\n%d pictures\n", n
    printf "bytes: ours %d, today %d, peer %d\n", O, T, P
    printf "  ours / today  %.3f   (goal <= 0.75)\n", O / T
    printf "  ours / peer   %.3f   (goal <= 0.90)\n", O / P
    printf "mean butteraugli: ours %.4f, peer %.4f, today %.4f   (goal: ours <= peer)\n", sbo / nb, sbp / nb, sbt / nb
    printf "mean SSIMULACRA:  ours %.5f, peer %.5f, today %.5f   (goal: ours <= peer)\n", sso / ns, ssp / ns, sst / ns
    printf "pictures worse than 1.02x today by either measure: %d   (goal 0)\n", bad
    printf "chain time: ours %.1f s, today %.1f s: %.2fx   (goal <= 1.5x); peer %.1f s (its own call)\n", to, tt, to / tt, tp
    printf "pngquant-mod most memory: %.0f MB   (goal <= 1024)\n", mem / 1024
  }'
