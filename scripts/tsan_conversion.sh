#!/bin/bash
# Local ThreadSanitizer run of the conversion's stage threads (not part of ctest: it needs its own
# build). Builds the conversion tests with -fsanitize=thread in build-tsan/ and runs, each in a
# process of its own: the byte-identity table and a multiplexer failing in the middle of a title
# (Pipeline.*), abort during a title, pause and resume, abort of a paused worker, the converter
# destroyed while it runs, a source that shrinks during the job, and a priority change.
#   scripts/tsan_conversion.sh [GTEST_FILTER]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-tsan"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_C_FLAGS="-fsanitize=thread" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" >/dev/null
# Tools run by the build (the menu background painter) are not what is checked here.
TSAN_OPTIONS=report_bugs=0 ninja -C "$build" -j3 test_conversion
cd "$build"
export QT_QPA_PLATFORM=offscreen
export TSAN_OPTIONS="suppressions=$root/tests/conversion/tsan.supp halt_on_error=1 second_deadlock_stack=1"
filter="${1:-Pipeline.*:Driver.Abort*:Driver.Pause*:Driver.Destroyed*:Driver.SourceShrinking*:Driver.WorkerRuns*}"
suite=
./tests/conversion/test_conversion --gtest_list_tests --gtest_filter="$filter" | while read -r line; do
  case "$line" in
    Running*) ;;
    *.) suite="$line" ;;
    *) ./tests/conversion/test_conversion --gtest_filter="$suite${line%% *}" ;;
  esac
done
