#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the release suite
# (unit, tool, integration, wire and browser tests), the sanitizer suites,
# and each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/install-deps.sh
scripts/build.sh release
scripts/make-corpus.sh build/corpus
# The pinned npm packages of the Node tests: gRPC-Web clients (wire) and
# the browser driver (browser).
for dir in tests/wire tests/browser; do
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
done

export ZEM_CORPUS="$root/build/corpus"
# Tests skip what they cannot find; here nothing may be missing.
for need in build/corpus/MANIFEST.tsv build/release/toolbin/cjpeg-mod build/release/toolbin/pngquant-mod \
            tests/wire/node_modules tests/browser/node_modules; do
  [ -e "$need" ] || { echo "missing $need" >&2; exit 1; }
done
[ -n "${ZEM_CHROMIUM:-}" ] || [ -e /usr/bin/chromium ] || [ -e /usr/bin/chromium-browser ] ||
  { echo "missing chromium" >&2; exit 1; }
# The soak runs under the sanitizers only (below).
ctest --test-dir build/release --output-on-failure -j2 --timeout 600 -LE soak

scripts/sanitize.sh asan
scripts/sanitize.sh tsan

# The asan build above holds the fuzz targets too; they share this many seconds.
scripts/fuzz.sh "${ZEM_FUZZ_SECONDS:-240}"
