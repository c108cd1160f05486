#!/usr/bin/env bash
# The long soak of the plain release build with a photo library included:
# the mixed calls of the soak for SECONDS (an hour by default), while a
# library of IMAGES images (100,000 by default) stays included and one more
# client works on it. Prints the service's resident memory once a minute and,
# at the end, how much it grew over the last half of the run (medians of the
# first and last sixth of that half; limit 5 %).
#   bench/soak_library.sh [SECONDS] [IMAGES]
# ZEM_SOAK_SEED replays a mix. MALLOC_ARENA_MAX and other allocator settings
# in the environment reach the service. The binaries are copied first, so a
# build during the run does not touch them.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-3600}
images=${2:-100000}
export ZEM_CORPUS=${ZEM_CORPUS:-$PWD/build/corpus}
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
scripts/build.sh release -j 2 --target zem toolbin integration_soak_test >/dev/null || {
  echo "the release build failed" >&2
  exit 1
}
snapshot=$(mktemp -d "${TMPDIR:-/tmp}/zem-soak-library-XXXXXX")
trap 'rm -rf "$snapshot"' EXIT
mkdir -p "$snapshot/src" "$snapshot/tests/integration"
cp build/release/src/zem "$snapshot/src/"
cp -r build/release/toolbin "$snapshot/"
cp build/release/tests/integration/integration_soak_test "$snapshot/tests/integration/"

echo "soak of the release build for $seconds s with a library of $images images"
ZEM_BUILD_DIR=$snapshot ZEM_SOURCE_DIR=$PWD ZEM_SOAK_SECONDS=$seconds ZEM_SOAK_IMAGES=$images \
  "$snapshot/tests/integration/integration_soak_test" | tee "$snapshot/log" |
  grep --line-buffered -E '^soak(\.rss_curve|:)' |
  awk '$1 == "soak.rss_curve" { printf "%6.0f s  %8d kB\n", $2, $3; fflush(); next } { print; fflush() }'
status=${PIPESTATUS[0]}
echo "soak test: $([ "$status" -eq 0 ] && echo passed || echo FAILED)"
[ "$status" -eq 0 ] || grep -A30 'Failure' "$snapshot/log" | head -60
exit "$status"
