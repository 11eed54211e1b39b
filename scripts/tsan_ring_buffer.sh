#!/bin/bash
# Local ThreadSanitizer run of the ring buffer's scenarios (not part of ctest: it needs its own build).
#   scripts/tsan_ring_buffer.sh [REPEAT]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
g++ -std=c++20 -O1 -g -fsanitize=thread -I"$root" -I"$root/tests" $(pkg-config --cflags Qt6Core) -fPIC \
  "$root/engine/U_Buffer.cpp" "$root/Common/U_Format.cpp" "$root/tests/engine/BufferTest.cpp" \
  -o "$out/buffer_tsan" $(pkg-config --libs Qt6Core) -lgtest -lgmock_main -lgmock -lpthread
TSAN_OPTIONS="suppressions=$root/tests/engine/tsan.supp halt_on_error=1" "$out/buffer_tsan" --gtest_repeat="${1:-5}"
