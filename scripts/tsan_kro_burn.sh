#!/bin/bash
# Local ThreadSanitizer run of burns through liborv_kro.so (not part of ctest: it needs its own build).
# Builds the engine library, the emulated writer and the burn tests with -fsanitize=thread in
# build-tsan/ and runs the abort, fault and DVD-Video cases given by the filter, each in a process of
# its own (the emulated writer reads its settings once per process).
#   scripts/tsan_kro_burn.sh [GTEST_FILTER]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-tsan"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_C_FLAGS="-fsanitize=thread" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" >/dev/null
# Tools run by the build (the menu background painter) are not what is checked here.
TSAN_OPTIONS=report_bugs=0 ninja -C "$build" -j4 test_kro emuaspi
cd "$build"
export QT_QPA_PLATFORM=offscreen
export TSAN_OPTIONS="suppressions=$root/tests/engine/tsan.supp halt_on_error=1 second_deadlock_stack=1"
filter="${1:-KroBurn.Abort*:KroBurn.Stream*:*MediumError*:*FileShrunk*:*DvdPlusR}"
suite=
./tests/kro/test_kro --gtest_list_tests --gtest_filter="$filter" | while read -r line; do
  case "$line" in
    Running*) ;;
    *.) suite="$line" ;;
    *) ./tests/kro/test_kro --gtest_filter="$suite${line%% *}" ;;
  esac
done
