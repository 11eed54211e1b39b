#!/usr/bin/env bash
# Installs, builds and runs the program once.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
build_dir=${MOVRANA_BUILD_DIR:-build}
"$build_dir/movrana" --version
