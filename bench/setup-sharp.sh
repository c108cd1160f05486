#!/usr/bin/env bash
# Installs sharp (with its bundled mozjpeg) into build/bench-node for the
# mozjpeg anchor of bench_cjpeg and bench/jpeg_quality.sh. Only the
# benchmarks use it. The version is pinned so that an anchor's figures from
# two runs come from the same mozjpeg; a newer sharp is a deliberate change
# here, with the anchor's figures measured again.
set -euo pipefail
SHARP_VERSION=0.35.6
cd "$(dirname "$0")/.."
mkdir -p build/bench-node
cd build/bench-node
[ -f package.json ] || echo '{"name":"zem-bench-anchor","private":true}' > package.json
have=$(node -p "try { require('./node_modules/sharp/package.json').version } catch (e) { '' }")
if [ "$have" != "$SHARP_VERSION" ]; then
  npm install --no-audit --no-fund --loglevel=error --save-exact "sharp@$SHARP_VERSION"
fi
node -e "const s = require('./node_modules/sharp'); console.log('sharp', s.versions.sharp || '$SHARP_VERSION', 'libvips', s.versions.vips)"
