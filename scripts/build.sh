#!/usr/bin/env bash
# Configures and builds one flavour into build/<flavour>:
#   release  optimised build (default)
#   asan     clang with ASan+UBSan and debug info: the tests and the
#            libFuzzer targets, from one build
#   tsan     ThreadSanitizer, with debug info
# Extra arguments go to the build tool (for example a --target).
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
shift || true
# A machine set up only to run the service (install-deps.sh run) has no test
# frameworks: its release build is the service, zem-cli and the tools alone.
# Once they are installed the folder is configured again with everything.
tests=ON
for h in gtest/gtest.h gmock/gmock.h benchmark/benchmark.h; do
  [ -f "/usr/include/$h" ] || tests=OFF
done
case "$flavour" in
  release) args=(-DCMAKE_BUILD_TYPE=Release -DZEM_TESTS=$tests -DZEM_BENCH=$tests) ;;
  asan) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEM_SANITIZE=address -DZEM_FUZZ=ON
              -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  tsan) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEM_SANITIZE=thread) ;;
  *) echo "usage: $0 [release|asan|tsan] [build-tool args...]" >&2; exit 2 ;;
esac
# Cache hits also for a checkout in another folder.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
# The options this script configured the folder with: when they change (a new
# version of this script), the folder is configured again from scratch, since
# a kept cache would hold on to the old compilers and flags.
stamp="build/$flavour/.configured-with"
want="${args[*]}"
if [ ! -f "build/$flavour/build.ninja" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  fresh=()
  [ -f "build/$flavour/CMakeCache.txt" ] && fresh=(--fresh)
  cmake "${fresh[@]}" -G Ninja -S . -B "build/$flavour" "${args[@]}" >/dev/null
  printf '%s' "$want" >"$stamp"
fi
cmake --build "build/$flavour" "$@"
