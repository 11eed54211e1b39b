#!/bin/bash
# Local ThreadSanitizer run of the conversion's stage threads (not part of ctest: it needs its own
# build). Builds the conversion tests with -fsanitize=thread in build-tsan/ and runs, each in a
# process of its own: the byte-identity table and a multiplexer failing in the middle of a title
# (Pipeline.*), abort during a title, pause and resume, abort of a paused worker, the converter
# destroyed while it runs, a source that shrinks during the job, and a priority change.
#   scripts/tsan_conversion.sh [GTEST_FILTER]
set -euo pipefail
source "$(dirname "$0")/tsan_build.sh"
tsan_build test_conversion
export TSAN_OPTIONS="suppressions=$root/tests/conversion/tsan.supp halt_on_error=1 second_deadlock_stack=1"
tsan_run_each conversion/test_conversion \
  "${1:-Pipeline.*:Driver.Abort*:Driver.Pause*:Driver.Destroyed*:Driver.SourceShrinking*:Driver.WorkerRuns*}"
