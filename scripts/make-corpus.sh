#!/usr/bin/env bash
# Builds the corpus of real images into OUT once (tests and benchmarks read it
# through ZEM_CORPUS). A finished corpus has its manifest and every file the
# manifest lists, at the size it lists; anything else is rebuilt (a benchmark
# killed while working on the corpus in place can leave a picture renamed).
set -euo pipefail
out=${1:?usage: make-corpus.sh OUT}
complete() {
  [ -s "$out/MANIFEST.tsv" ] || return 1
  tail -n +2 "$out/MANIFEST.tsv" | while IFS=$'\t' read -r dir name bytes _; do
    [ "$(stat -c %s "$out/$dir/$name" 2>/dev/null)" = "$bytes" ] || { echo "corpus: $dir/$name is missing or changed" >&2; exit 1; }
  done
}
if complete; then exit 0; fi
here=$(cd "$(dirname "$0")/.." && pwd)
maker="$here/../shared/corpus/make-corpus.sh"
if [ ! -x "$maker" ] && [ ! -f "$maker" ]; then
  echo "corpus builder not found at $maker" >&2; exit 1
fi
rm -rf "$out"
mkdir -p "$out"
bash "$maker" "$out" --force
