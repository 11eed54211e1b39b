#!/bin/bash
# Local ThreadSanitizer run of the preview graph: a worker pushing pictures while the main thread
# builds, runs and removes the graph (not part of ctest: it needs its own build, in build-tsan/).
#   scripts/tsan_preview.sh [REPEAT]
set -euo pipefail
source "$(dirname "$0")/tsan_build.sh"
tsan_build test_preview
export TSAN_OPTIONS="halt_on_error=1"
tsan_run_repeated preview/test_preview 'PreviewGraph.*' "${1:-5}"
