#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the release suite
# (unit, tool, integration and wire tests), the sanitizer suites, and each
# fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/install-deps.sh
scripts/build.sh release
scripts/make-corpus.sh build/corpus
if [ -f tests/wire/package.json ]; then
  (cd tests/wire && npm ci --no-audit --no-fund --loglevel=error)
fi

export ZEM_CORPUS="$root/build/corpus"
# Tests skip what they cannot find; here nothing may be missing.
for need in build/corpus/MANIFEST.tsv build/release/toolbin/cjpeg-mod build/release/toolbin/pngquant-mod \
            tests/wire/node_modules; do
  [ -e "$need" ] || { echo "missing $need" >&2; exit 1; }
done
# The soak runs under the sanitizers only (below).
ctest --test-dir build/release --output-on-failure -j2 --timeout 600 -LE soak

scripts/sanitize.sh asan
scripts/sanitize.sh tsan

# The asan build above holds the fuzz targets too.
scripts/fuzz.sh "${ZEM_FUZZ_SECONDS:-60}"
