#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
build_dir=${MOVRANA_BUILD_DIR:-build}
export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)
# Tests that use the session bus get a private one; the registry store goes to a private folder.
export MOVRANA_REGISTRY_DIR=$(mktemp -d)
trap 'rm -rf "$MOVRANA_REGISTRY_DIR"' EXIT
cd "$build_dir"
dbus-run-session -- ctest --output-on-failure --parallel "$jobs" --timeout 900
