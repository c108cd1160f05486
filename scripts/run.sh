#!/usr/bin/env bash
# Installs what is missing, builds, lays out the tool folder and runs the
# service in the foreground on 127.0.0.1:8080 (PORT=N picks another port),
# with the per-user cache folder that zem-cli uses too (one zem per cache
# folder: when one runs for it already, this says where and stops). Ctrl-C
# stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run
scripts/build.sh release
exec build/release/src/zem-cli serve --port "${PORT:-8080}"
