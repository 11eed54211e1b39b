#!/bin/bash
# Local ThreadSanitizer run of the preview graph: a worker pushing pictures while the main thread
# builds, runs and removes the graph (not part of ctest: it needs its own build).
#   scripts/tsan_preview.sh [REPEAT]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
g++ -std=c++20 -O1 -g -fsanitize=thread -I"$root" -I"$root/tests" $(pkg-config --cflags Qt6Core) -fPIC \
  "$root/preview/U_ImgConvert.cpp" "$root/preview/U_OrvPushPreview.cpp" "$root/preview/U_PreviewGraph.cpp" \
  "$root/platform/TComClasses.cpp" "$root/platform/TMediaGraph.cpp" "$root/platform/TRegistryStore.cpp" \
  "$root/tests/preview/PreviewGraphTest.cpp" \
  -o "$out/preview_tsan" $(pkg-config --libs Qt6Core) -lgtest -lgmock_main -lgmock -lpthread -ldl
TSAN_OPTIONS="halt_on_error=1" "$out/preview_tsan" --gtest_repeat="${1:-5}"
