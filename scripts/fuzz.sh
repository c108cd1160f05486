#!/usr/bin/env bash
# Runs every fuzz target of the asan build (build/asan/fuzz), two at a time, seeded from the corpus
# and fuzz/seeds/<target>/, sharing SECONDS of wall time out between them (at least 10 s each), so a
# new target does not lengthen the run. Fails on any crash, leak or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
budget=${1:-240}
corpus=${ZEM_CORPUS:-$PWD/build/corpus}
mapfile -t targets < <(find build/asan/fuzz -maxdepth 1 -type f -name '*_fuzz' -perm -u+x 2>/dev/null | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in build/asan/fuzz (build them with scripts/build.sh asan)" >&2; exit 1
fi
secs=$(( budget / ((${#targets[@]} + 1) / 2) ))
[ "$secs" -ge 10 ] || secs=10
echo "${#targets[@]} targets, ${secs} s each"
mkdir -p build/asan/fuzz-runs
run_one() {
  local t=$1 name work seeds
  name=$(basename "$t")
  work=build/asan/fuzz-runs/$name
  rm -rf "$work"; mkdir -p "$work/corpus"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds+=("fuzz/seeds/$name")
  for d in jpeg png gif bad; do [ -d "$corpus/$d" ] && seeds+=("$corpus/$d"); done
  if "$t" -max_total_time="$secs" -rss_limit_mb=2048 -max_len=262144 -print_final_stats=1 \
       -artifact_prefix="$work/" "$work/corpus" "${seeds[@]}" >"$work/log" 2>&1; then
    echo "$name: ok, $(grep -m1 stat::number_of_executed_units "$work/log" | awk '{print $2}') executions," \
         "$(grep -m1 stat::average_exec_per_sec "$work/log" | awk '{print $2}')/s"
  else
    echo "$name: FAILED"; tail -60 "$work/log"; return 1
  fi
}
fail=0
pids=()
for t in "${targets[@]}"; do
  run_one "$t" & pids+=($!)
  if [ ${#pids[@]} -ge 2 ]; then wait "${pids[0]}" || fail=1; pids=("${pids[@]:1}"); fi
done
for p in "${pids[@]}"; do wait "$p" || fail=1; done
exit $fail
