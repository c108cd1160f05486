#!/usr/bin/env bash
# The perceptual quality bench (bench/jpeg_quality.js): bytes, butteraugli
# 3-norm, SSIMULACRA and encode time per encoder and quality, and each
# anchor's bytes at the same look. Needs butteraugli_main and ssimulacra_main
# (Debian's libjxl-devtools), djpeg, and for the mozjpeg anchor
# bench/setup-sharp.sh. Arguments go to the script; see its head.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for p in butteraugli_main ssimulacra_main djpeg node; do
  command -v "$p" >/dev/null || { echo "$p is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
exec node "$here/jpeg_quality.js" "$@"
