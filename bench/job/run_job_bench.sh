#!/usr/bin/env bash
# Times the whole unattended job, `movrana -file SRC -auto TRUE -close` (probe, conversion, DVD
# folder with its IFO files), on a generated 60 s 720x576 clip, against the peer pipeline
# `ffmpeg -threads 1 -target pal-dvd` at the same video bit rate followed by dvdauthor, in one run.
# Prints wall time, CPU time and peak resident memory of both, and their ratios; then the peer once
# more with our encoder settings ("same"), which tells the settings apart from the rest of the job.
#   bench/job/run_job_bench.sh [BUILD_DIR] [WORK_DIR]
set -euo pipefail
build=$(realpath "${1:-build}")
program="$build/movrana"
[ -x "$program" ] || { echo "no $program: build first" >&2; exit 1; }
for tool in ffmpeg dvdauthor /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
if [ -n "${2:-}" ]; then
  work=$(realpath -m "$2")
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
cd "$work"

src="$work/clip.avi"
if [ ! -f "$src" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=720x576:rate=25:duration=60 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 -ac 2 \
    -aspect 4:3 -c:v mpeg4 -q:v 3 -bf 0 -c:a libmp3lame -b:a 192k "$src"
fi
cat "$src" > /dev/null

measure() {  # label, command...: runs it under /usr/bin/time and prints wall s, CPU s, peak KiB
  local label=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/times.txt" "$@" > "$work/$label.out" 2>&1 || {
    echo "$label failed:" >&2
    tail -20 "$work/$label.out" >&2
    exit 1
  }
  read -r wall user sys kib < "$work/times.txt"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  printf "%-8s %8.2f s wall %8.2f s CPU %10d KiB peak\n" "$label" "$wall" "$cpu" "$kib"
  eval "${label}_wall=$wall ${label}_cpu=$cpu ${label}_kib=$kib"
}

# Ours: a private settings folder (no burning, no menu), a fresh working folder.
rm -rf ours registry runtime data
mkdir -p ours registry runtime data
chmod 700 runtime
cat > registry/machine.ini <<INI
[Software\\orv\\Movrana\\settings]
"Gen_Workingfolder"=sz:"$work/ours"
"Gen_CheckForUpdate"=dword:0
"Burn_On_Dvd"=dword:0
"Auth_Integrate_Menu"=dword:0
"Enc_target_size"=dword:4400
INI
run=(env MOVRANA_REGISTRY_DIR="$work/registry" XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/data"
     QT_QPA_PLATFORM=offscreen)
if command -v dbus-run-session >/dev/null; then
  # The bus daemon starts outside the measured command.
  run=(dbus-run-session -- "${run[@]}")
fi
"${run[@]}" /usr/bin/time -f "%e %U %S %M" -o "$work/times.txt" "$program" -file "$src" -auto TRUE -close \
  > "$work/ours.out" 2>&1 || { echo "movrana failed:" >&2; tail -20 "$work/ours.out" >&2; exit 1; }
read -r ours_wall user sys ours_kib < "$work/times.txt"
ours_cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
grep -q '"Completion_Status"=sz:"ok"' registry/machine.ini || { echo "the job did not end ok" >&2; exit 1; }
printf "%-8s %8.2f s wall %8.2f s CPU %10d KiB peak\n" "ours" "$ours_wall" "$ours_cpu" "$ours_kib"

# The video bit rate our job chose, from its log ("Output Stream#0 - Video: ..., 8308 kb/s").
rate=$(grep -a 'Output Stream#0 - Video' data/Orv/movrana.log | head -1 | sed -n 's/.* \([0-9]\+\) kb\/s.*/\1/p')
[ -n "$rate" ] || { echo "no video bit rate in our log" >&2; exit 1; }

# The peer: one-thread ffmpeg at that rate and the same audio, then dvdauthor.
rm -rf peer peer.mpg
measure peer sh -c "ffmpeg -nostdin -v error -y -threads 1 -i '$src' -threads 1 -target pal-dvd -aspect 4:3 \
  -b:v ${rate}k -b:a 192k peer.mpg && VIDEO_FORMAT=PAL dvdauthor -o peer -t peer.mpg && \
  VIDEO_FORMAT=PAL dvdauthor -o peer -T"

# The same pipeline with our encoder's settings (two B pictures, 13-picture GOPs, our rate control
# and quantiser limits), to tell the encoder's settings apart from the rest of the job.
rm -rf same same.mpg
measure same sh -c "ffmpeg -nostdin -v error -y -threads 1 -i '$src' -threads 1 -c:v mpeg2video -s 720x576 -r 25 \
  -aspect 4:3 -b:v ${rate}k -maxrate 9000k -minrate 0 -bufsize 1835008 -rc_init_occupancy 1376256 -bf 2 -g 13 \
  -mpv_flags +strict_gop -b_strategy 0 -qmin 2 -qmax 31 -lmin 118 -lmax 3658 -mblmin 118 -mblmax 3658 -qdiff 3 \
  -qblur 0.5 -qcomp 0.5 -qsquish 0 -rc_eq 'tex^qComp' -b_qfactor 1.25 -b_qoffset 1.25 -i_qfactor -0.8 \
  -i_qoffset 0 -mepc 256 -motion_est epzs -dc 0 -pix_fmt yuv420p -c:a ac3 -b:a 192k -ar 48000 -f dvd same.mpg && \
  VIDEO_FORMAT=PAL dvdauthor -o same -t same.mpg && VIDEO_FORMAT=PAL dvdauthor -o same -T"

ours_bytes=$(du -cb ours/clip/VIDEO_TS | tail -1 | cut -f1)
peer_bytes=$(du -cb peer/VIDEO_TS | tail -1 | cut -f1)
echo "video bit rate ${rate} kb/s; DVD folders: ours $ours_bytes bytes, peer $peer_bytes bytes"
awk -v ow="$ours_wall" -v pw="$peer_wall" -v oc="$ours_cpu" -v pc="$peer_cpu" -v ok="$ours_kib" -v pk="$peer_kib" \
  'BEGIN { printf "ratio (ours / peer): wall %.2f, CPU %.2f, peak memory %.2f\n", ow / pw, oc / pc, ok / pk }'
awk -v ow="$ours_wall" -v sw="$same_wall" -v oc="$ours_cpu" -v sc="$same_cpu" \
  'BEGIN { printf "ratio (ours / same settings): wall %.2f, CPU %.2f\n", ow / sw, oc / sc }'
