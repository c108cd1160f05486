#!/usr/bin/env bash
# The soak of the service under both sanitizers, one after the other, with
# their figures side by side: how long the mix ran, how many requests were
# served, the service's resident memory after the first minute and at the
# end (and their ratio against the 1.5 limit), and the sanitizer reports.
#   bench/soak.sh [SECONDS]   (default 600; ZEM_SOAK_SEED replays a mix)
# Both runs get the same seed, so they make the same mix of requests.
# Builds the asan and tsan flavours (only what the soak needs) with
# scripts/build.sh; ZEM_SOAK_ASAN_DIR / ZEM_SOAK_TSAN_DIR name other build
# folders of the same configuration, built with cmake --build instead.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
export ZEM_CORPUS=${ZEM_CORPUS:-$PWD/build/corpus}
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
targets=(zem toolbin integration_soak_test)
export ZEM_SOAK_SEED=${ZEM_SOAK_SEED:-$(od -An -N6 -tu8 /dev/urandom | tr -d ' ')}
logs=$(mktemp -d "${TMPDIR:-/tmp}/zem-soak-bench-XXXXXX")

declare -A dir=([asan]=${ZEM_SOAK_ASAN_DIR:-} [tsan]=${ZEM_SOAK_TSAN_DIR:-})
declare -A result
for flavour in asan tsan; do
  if [ -n "${dir[$flavour]}" ]; then
    cmake --build "${dir[$flavour]}" -j 2 --target "${targets[@]}" >"$logs/$flavour.build" 2>&1
  else
    dir[$flavour]=build/$flavour
    scripts/build.sh "$flavour" -j 2 --target "${targets[@]}" >"$logs/$flavour.build" 2>&1
  fi || { echo "the $flavour build failed; see $logs/$flavour.build" >&2; exit 1; }
done

for flavour in asan tsan; do
  echo "soak under $flavour for $seconds s ..."
  ZEM_SOAK_SECONDS=$seconds \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    "${dir[$flavour]}/tests/integration/integration_soak_test" >"$logs/$flavour.log" 2>&1
  if [ $? -eq 0 ]; then result[$flavour]=passed; else result[$flavour]=FAILED; fi
done

# One figure of one run ("soak.NAME VALUE" lines), or "-" when it printed none.
figure() { awk -v k="soak.$2" '$1 == k { v = $2 } END { print (v == "" ? "-" : v) }' "$logs/$1.log"; }
row() { printf '%-34s %22s %22s\n' "$1" "$2" "$3"; }

echo
row "" asan tsan
row "seed" "$(figure asan seed)" "$(figure tsan seed)"
row "mix, s" "$(figure asan mix_s)" "$(figure tsan mix_s)"
row "drain after the mix, s" "$(figure asan drain_s)" "$(figure tsan drain_s)"
row "requests served" "$(figure asan requests)" "$(figure tsan requests)"
row "RSS sampled at (first minute), s" "$(figure asan rss_sample_at_s)" "$(figure tsan rss_sample_at_s)"
row "RSS at that point, kB" "$(figure asan rss_sample_kb)" "$(figure tsan rss_sample_kb)"
row "RSS at the end, kB" "$(figure asan rss_end_kb)" "$(figure tsan rss_end_kb)"
row "RSS end / that point (limit 1.5)" "$(figure asan rss_ratio)" "$(figure tsan rss_ratio)"
row "sanitizer reports (must be 0)" "$(figure asan sanitizer_reports)" "$(figure tsan sanitizer_reports)"
row "soak test" "${result[asan]}" "${result[tsan]}"
echo
for flavour in asan tsan; do
  echo "$flavour: $(grep -m1 '^soak: [0-9]* requests:' "$logs/$flavour.log" | sed 's/^soak: //')"
done
echo "(the runs' whole output: $logs)"
[ "${result[asan]}" = passed ] && [ "${result[tsan]}" = passed ]
