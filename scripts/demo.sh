#!/usr/bin/env bash
# Installs, builds, then takes a generated 30 s PAL clip the whole road without any window or
# prompt: conversion, authoring with a menu, and the burn onto the build's emulated writer holding a
# blank DVD-R image. Lists the burnt image with lsdvd. Everything the run writes stays in a temporary
# folder.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
build_dir=${MOVRANA_BUILD_DIR:-build}
"$build_dir/movrana" --version

demo=$(mktemp -d "${TMPDIR:-/tmp}/movrana-demo.XXXXXX")
mkdir -p "$demo/registry" "$demo/runtime" "$demo/data" "$demo/work"
chmod 700 "$demo/runtime"
ffmpeg -loglevel error -f lavfi -i testsrc=size=720x576:rate=25:duration=30 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=30 \
  -aspect 4:3 -c:v mpeg4 -q:v 4 -c:a libmp3lame "$demo/clip.avi"

# Settings: a menu, burning on, a small target size, the working folder inside the demo folder. The
# engine finds the emulated writer's access library through "AppPath"; the writer holds a blank DVD-R
# whose image is a sparse file in the demo folder.
cat >"$demo/registry/machine.ini" <<INI
[Software\\orv\\Movrana\\settings]
"Gen_Workingfolder"=sz:"$demo/work"
"Gen_CheckForUpdate"=dword:0
"Burn_On_Dvd"=dword:1
"Burn_AddOriginalFilesToDvd"=dword:0
"Burn_Dont_Eject_At_Completion"=dword:1
"Burn_delete_files"=dword:0
"Burn_Send_Stats"=dword:0
"Auth_Integrate_Menu"=dword:1
"Enc_target_size"=dword:400
[SOFTWARE\\Kelmi\\Tavrel]
"AppPath"=sz:"$(cd "$build_dir" && pwd)/emuwriter"
INI
# The preview filter, registered by class id in the demo's own store.
MOVRANA_REGISTRY_DIR="$demo/registry" "$build_dir/orv_regsvr" "$build_dir/libpelvue.so"

# The burn dialog starts the burn by itself once its countdown has run; -burnwait ends the job as
# failed should no writable medium turn up.
run=(env MOVRANA_REGISTRY_DIR="$demo/registry" XDG_RUNTIME_DIR="$demo/runtime" XDG_DATA_HOME="$demo/data"
     MOVRANA_DRIVE_LAYER=aspi MOVRANA_EMUWRITER="profile=11;image=$demo/disc.img"
     QT_QPA_PLATFORM=offscreen timeout 600 "$build_dir/movrana" -file "$demo/clip.avi" -auto TRUE -close -burnwait 60)
if command -v dbus-run-session >/dev/null; then run=(dbus-run-session -- "${run[@]}"); fi
"${run[@]}"
grep -h '"Completion_Status"' "$demo/registry/machine.ini"
# The burnt image: its title set, and the menu in the video manager.
lsdvd -x "$demo/disc.img" 2>/dev/null
if command -v isoinfo >/dev/null; then isoinfo -l -i "$demo/disc.img" | grep -E 'VIDEO_TS\.(IFO|VOB)'; fi
echo "DVD folder: $demo/work/clip"
echo "Burnt disc image: $demo/disc.img"
