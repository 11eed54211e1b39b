#!/usr/bin/env bash
# Whether a DVD folder fits its target: unattended jobs (`movrana -fl LIST -auto TRUE -close`, no
# burning) on sources that fill a 330 MB target, at a low and at a high video rate, and the size of
# the folder they write against the target.
#   "four":   four 12.5-minute grainy clips (720x576, 25 fps, stereo) in one job: about 0.9 Mbit/s
#             of video each, where the multiplexer's own bytes weigh most.
#   "grainy": one 6-minute clip of heavy grain: near the 8.5 Mbit/s ceiling.
#   bench/size/run_size_bench.sh [BUILD_DIR] [WORK_DIR]
#   CASES="four grainy" TARGET_MB=330 MENU=0 (1: with the DVD menu)
# Sources are made once in WORK_DIR and kept there. Exit status 1 when a folder is larger than its
# target. Prints per case: the folder's bytes, the target's bytes, and each title's VOB rate.
set -euo pipefail
build=$(realpath "${1:-build}")
program="$build/movrana"
[ -x "$program" ] || { echo "no $program: build first" >&2; exit 1; }
for tool in ffmpeg ffprobe dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "$tool missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
cases=${CASES:-"four grainy"}
target_mb=${TARGET_MB:-330}
menu=${MENU:-0}
if [ -n "${2:-}" ]; then
  work=$(realpath -m "$2")
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

make_clip() {  # file, seconds, grain strength, seed
  local file=$1 seconds=$2 grain=$3 seed=$4
  [ -f "$file" ] && return
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=352x288:rate=25:duration=$seconds" \
    -f lavfi -i "sine=frequency=$((300 + seed * 50)):sample_rate=48000:duration=$seconds" \
    -vf "noise=alls=$grain:allf=t+u:all_seed=$seed" -ac 2 -aspect 4:3 -c:v mpeg4 -q:v 3 -c:a libmp3lame \
    -b:a 128k "$file.part.avi"
  mv "$file.part.avi" "$file"
}

sources_of() {  # case -> one source per line
  case $1 in
    four)
      for i in 1 2 3 4; do
        make_clip "$work/four_$i.avi" 750 10 "$i" &
      done
      wait
      for i in 1 2 3 4; do echo "$work/four_$i.avi"; done ;;
    grainy)
      make_clip "$work/grainy.avi" 360 60 7
      echo "$work/grainy.avi" ;;
    *) echo "unknown case $1" >&2; exit 2 ;;
  esac
}

status=0
for name in $cases; do
  mapfile -t sources < <(sources_of "$name")
  job="$work/job_$name"
  rm -rf "$job"
  mkdir -p "$job/registry" "$job/runtime" "$job/data" "$job/out"
  chmod 700 "$job/runtime"
  cat > "$job/registry/machine.ini" <<INI
[Software\\orv\\Movrana\\settings]
"Gen_Workingfolder"=sz:"$job/out"
"Gen_CheckForUpdate"=dword:00000000
"Burn_On_Dvd"=dword:00000000
"Auth_Integrate_Menu"=dword:$menu
"Enc_target_size"=dword:$target_mb
INI
  printf '%s\n' "${sources[@]}" > "$job/$name.txt"
  start=$(date +%s)
  MOVRANA_REGISTRY_DIR="$job/registry" XDG_RUNTIME_DIR="$job/runtime" XDG_DATA_HOME="$job/data" \
    QT_QPA_PLATFORM=offscreen dbus-run-session -- "$program" -fl "$job/$name.txt" -auto TRUE -close \
    > "$job/run.out" 2>&1 || { echo "$name: the job failed (log: $job/data/Orv/movrana.log)"; status=1; continue; }
  folder=$(echo "$job"/out/*/VIDEO_TS)
  bytes=$(du -b -s "$folder" | cut -f1)
  target=$((target_mb << 20))
  verdict=fits
  [ "$bytes" -le "$target" ] || { verdict="LARGER THAN THE TARGET"; status=1; }
  echo "$name: folder $bytes bytes, target $target bytes ($((target - bytes)) left): $verdict, $(($(date +%s) - start)) s"
  for vob in "$folder"/VTS_*_1.VOB; do
    title=$(basename "$vob" _1.VOB)
    vob_bytes=$(cat "$folder/${title}"_[1-9].VOB | wc -c)
    seconds=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$vob")
    for part in "$folder/${title}"_[2-9].VOB; do
      [ -f "$part" ] || continue
      seconds=$(awk -v a="$seconds" -v b="$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$part")" \
        'BEGIN { print a + b }')
    done
    awk -v t="$title" -v b="$vob_bytes" -v s="$seconds" \
      'BEGIN { printf "  %s: %d bytes over %.1f s: %.0f kbit/s in all\n", t, b, s, b * 8 / s / 1000 }'
  done
  grep -E "Video bitrate|larger than the room" "$job/data/Orv/movrana.log" | head -8 | sed 's/^/  log: /' || true
done
exit $status
