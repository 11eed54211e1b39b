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
# Burn statistics reports and update checks of the tests go to closed loopback ports, never to the network.
printf '[Software\\ORV\\KroSdk]\n"StatisticsServer"=sz:"127.0.0.1:1"\n[Software\\ORV\\Movrana\\NetUpdate]\n"WebBaseForUpdateFiles"=sz:"http://127.0.0.1:1/"\n' \
  >"$MOVRANA_REGISTRY_DIR/machine.ini"
cd "$build_dir"
dbus-run-session -- ctest --output-on-failure --parallel "$jobs" --timeout 900
