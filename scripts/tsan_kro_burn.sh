#!/bin/bash
# Local ThreadSanitizer run of burns through liborv_kro.so (not part of ctest: it needs its own build).
# Builds the engine library, the emulated writer and the burn tests with -fsanitize=thread in
# build-tsan/ and runs the abort, fault and DVD-Video cases given by the filter, each in a process of
# its own (the emulated writer reads its settings once per process).
#   scripts/tsan_kro_burn.sh [GTEST_FILTER]
set -euo pipefail
source "$(dirname "$0")/tsan_build.sh"
tsan_build test_kro emuaspi
export TSAN_OPTIONS="suppressions=$root/tests/engine/tsan.supp halt_on_error=1 second_deadlock_stack=1"
tsan_run_each kro/test_kro "${1:-KroBurn.Abort*:KroBurn.Stream*:*MediumError*:*FileShrunk*:*DvdPlusR}"
