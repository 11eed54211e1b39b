# Shared by the ThreadSanitizer scripts (sourced, not run): one sanitizer build of the CMake tree in
# build-tsan/, and the runs of its test programs.
#   tsan_build TARGET...                         configures build-tsan/ and builds the targets
#   tsan_run_each PROGRAM FILTER                 each test of the filter in a process of its own
#   tsan_run_repeated PROGRAM FILTER REPEAT      the filter's tests in one process, REPEAT times
# PROGRAM is a test program's path below build-tsan/tests/. TSAN_OPTIONS is the caller's.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-tsan"

tsan_build() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_C_FLAGS="-fsanitize=thread" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" >/dev/null
  # Tools run by the build (the menu background painter) are not what is checked here.
  TSAN_OPTIONS=report_bugs=0 ninja -C "$build" -j"${TSAN_JOBS:-3}" "$@"
  export QT_QPA_PLATFORM=offscreen
}

tsan_run_each() {
  local program="$build/tests/$1" suite= line
  "$program" --gtest_list_tests --gtest_filter="$2" | while read -r line; do
    case "$line" in
      Running*) ;;
      *.) suite="$line" ;;
      *) "$program" --gtest_filter="$suite${line%% *}" ;;
    esac
  done
}

tsan_run_repeated() {
  "$build/tests/$1" --gtest_filter="$2" --gtest_repeat="$3"
}
