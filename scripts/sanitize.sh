#!/usr/bin/env bash
# Builds and runs the sanitizer suites in one command:
#   scripts/sanitize.sh asan   ASan+UBSan over every test except the slow ones
#                              (the soak included)
#   scripts/sanitize.sh tsan   TSan over the tests labelled concurrency and
#                              soak (zem_test_dir's CONCURRENCY and SOAK) and
#                              the service
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?usage: sanitize.sh asan|tsan}
export ZEM_CORPUS=${ZEM_CORPUS:-$PWD/build/corpus}
case "$kind" in
  asan)
    scripts/build.sh asan
    # The tools the tests run inherit these; scripts/lsan.supp says which
    # libraries' own leaks are not ours.
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0 \
      ctest --test-dir build/asan --output-on-failure -j2 --timeout 900 -LE slow
    ;;
  tsan)
    scripts/build.sh tsan --target zem toolbin zem_tests_concurrency zem_tests_soak
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
      ctest --test-dir build/tsan --output-on-failure -j2 --timeout 900 -L 'concurrency|soak'
    ;;
  *) echo "usage: sanitize.sh asan|tsan" >&2; exit 2 ;;
esac
