#!/usr/bin/env bash
# Installs the Debian packages the project needs, on Debian 12 or later and
# on Ubuntu 22.04 or later: with "run" what building and running the service
# needs, else (and by default) also what every test needs.
# Idempotent: asks apt only for what is missing, and updates the package
# lists only when something has to be installed.
#
# A name in the form "a|b" is a choice between packages that carry the same
# thing under another name on another release: one that is installed
# satisfies it, else the first that apt offers is installed.
set -euo pipefail

# What building and running the service needs (scripts/run.sh asks for
# these alone with "run").
RUN_PKGS=(
  build-essential cmake ninja-build pkg-config ccache
  libboost-dev libboost-system-dev libprotobuf-dev protobuf-compiler
  "libjpeg62-turbo-dev|libjpeg-turbo8-dev|libjpeg-dev" libpng-dev libgif-dev zlib1g-dev libdeflate-dev uuid-dev
  # pngquant-mod's quantiser and its measure (butteraugli)
  libimagequant-dev libjxl-dev
  # the external tools the service runs
  gifsicle webp
)
# What the tests, the sanitizer suites, the fuzzers and the benchmarks need
# beside them.
TEST_PKGS=(
  # the sanitizer builds (their runtime is added below, for the installed clang)
  clang clang-format
  libgtest-dev libgmock-dev libbenchmark-dev curl
  libjpeg-turbo-progs libimage-exiftool-perl imagemagick wrk "nginx-light|nginx"
  # butteraugli_main and ssimulacra_main, the benches' measures
  libjxl-devtools
  # Debian's pngquant, the anchor our pngquant-mod is compared with
  pngquant
  libvips-tools
  # the browser the page's tests drive (through puppeteer-core from npm);
  # Ubuntu names it chromium-browser
  "chromium|chromium-browser"
  # Debian's advpng and advdef: the anchors our own are compared with
  advancecomp
  # the Debian package (dpkg-shlibdeps) and the corpus builder (dpkg-deb)
  dpkg-dev
)

case "${1:-all}" in
  run) PKGS=("${RUN_PKGS[@]}") ;;
  all) PKGS=("${RUN_PKGS[@]}" "${TEST_PKGS[@]}") ;;
  *) echo "usage: $0 [run|all]" >&2; exit 2 ;;
esac

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
# Whether apt could install the package now (it has a candidate version).
offered() {
  local c
  c=$(apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ {print $2; exit}')
  [ -n "$c" ] && [ "$c" != "(none)" ]
}

# Updated at most once, also when the first update happens in a subshell.
lists_updated=$(mktemp)
trap 'rm -f "$lists_updated"' EXIT
update_lists() {
  [ -s "$lists_updated" ] && return
  echo "updating the package lists"
  $SUDO apt-get update -qq
  echo yes >"$lists_updated"
}

# Resolves each choice to one package name; prints the ones to install.
missing_of() {
  local choice alt pick
  for choice in "$@"; do
    IFS='|' read -r -a alts <<<"$choice"
    pick=""
    for alt in "${alts[@]}"; do
      if installed "$alt"; then pick=installed; break; fi
    done
    [ "$pick" = installed ] && continue
    if [ ${#alts[@]} -gt 1 ]; then
      update_lists >&2
      for alt in "${alts[@]}"; do
        if offered "$alt"; then pick=$alt; break; fi
      done
      [ -n "$pick" ] || { echo "none of these packages is offered by apt: ${alts[*]}" >&2; exit 1; }
    else
      pick=${alts[0]}
    fi
    echo "$pick"
  done
}

install_missing() {
  [ $# -eq 0 ] && return
  update_lists
  echo "installing: $*"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "$@"
}

# (Not a process substitution: a choice that apt cannot meet must stop here.)
picked=$(missing_of "${PKGS[@]}")
missing=()
[ -n "$picked" ] && mapfile -t missing <<<"$picked"
if [ "${1:-all}" = all ]; then
  # Node.js may come from another repository that bundles npm (and conflicts
  # with Debian's npm package): ask for them only when the commands are absent.
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi
install_missing "${missing[@]}"
[ "${1:-all}" = all ] || exit 0

# The sanitizer and fuzzer runtimes belong to one clang version: when the
# installed clang lacks them, ask for its package. Debian 12 and Ubuntu 23.04
# on call it libclang-rt-N-dev; Ubuntu 22.04 ships them in
# libclang-common-N-dev (which later releases install with clang anyway, so
# the file decides, not the package).
if [ ! -f "$(clang -print-file-name=libclang_rt.fuzzer-x86_64.a)" ]; then
  clang_major=$(clang -dumpversion | cut -d. -f1)
  update_lists
  pick=""
  for p in "libclang-rt-$clang_major-dev" "libclang-common-$clang_major-dev"; do
    if offered "$p"; then pick=$p; break; fi
  done
  [ -n "$pick" ] || { echo "no package of clang $clang_major's sanitizer runtimes is offered by apt" >&2; exit 1; }
  install_missing "$pick"
fi
