#!/bin/bash
# Local ThreadSanitizer run of the ring buffer's scenarios (not part of ctest: it needs its own build,
# in build-tsan/).
#   scripts/tsan_ring_buffer.sh [REPEAT]
set -euo pipefail
source "$(dirname "$0")/tsan_build.sh"
tsan_build test_engine
export TSAN_OPTIONS="suppressions=$root/tests/engine/tsan.supp halt_on_error=1"
tsan_run_repeated engine/test_engine 'Buffer.*' "${1:-5}"
