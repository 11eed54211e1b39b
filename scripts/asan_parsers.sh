#!/bin/bash
# Local AddressSanitizer + UndefinedBehaviorSanitizer run of the tests of everything that reads
# outside input (not part of ctest: it needs its own build, in build-asan/): subtitle files (SubRip,
# VobSub, text tags), IFO loading, the project file, language packs, the settings and the registry
# store they live in, the segmented file and the window geometry read from the store. Any report
# stops the run with a non-zero exit.
#   scripts/asan_parsers.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-asan"
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_C_FLAGS="$sanitize" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitize" -DCMAKE_SHARED_LINKER_FLAGS="$sanitize" >/dev/null
ninja -C "$build" -j"${ASAN_JOBS:-3}" test_Common test_IFO test_platform test_app_project test_app_settings \
  test_app_lang test_app

export QT_QPA_PLATFORM=offscreen
export MOVRANA_REGISTRY_DIR=$(mktemp -d)
trap 'rm -rf "$MOVRANA_REGISTRY_DIR"' EXIT
printf '[Software\\ORV\\KroSdk]\n"StatisticsServer"=sz:"127.0.0.1:1"\n[Software\\ORV\\Movrana\\NetUpdate]\n"WebBaseForUpdateFiles"=sz:"http://127.0.0.1:1/"\n' \
  >"$MOVRANA_REGISTRY_DIR/machine.ini"
# Leaks of the system's libraries that live as long as the process (fonts, the platform plugin).
export LSAN_OPTIONS="suppressions=$root/scripts/asan_parsers.supp print_suppressions=0"
export ASAN_OPTIONS="halt_on_error=1 detect_stack_use_after_return=1 strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1"

run() {
  echo "== $1 --gtest_filter=$2"
  "$build/tests/$1" --gtest_filter="$2" --gtest_brief=1
}
run Common/test_Common 'FileFog.*:UnicodeUtils.*:Format.*'
run IFO/test_IFO 'SubRip*:VobSub.*:SrtTag*:SttFile.*:IfoLoad.*:IfoJumpTargets.*'
run platform/test_platform 'RegistryStore.*'
run app/project/test_app_project 'ProjectFile.*'
run app/settings/test_app_settings 'Settings.*'
run app/lang/test_app_lang 'LanguagePackFile.*:LanguageSwitch.*'
run app/window/test_app 'MainWindow.StoredGeometry*'
echo "No sanitizer report."
