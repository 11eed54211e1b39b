#!/usr/bin/env bash
# Converts a 60 s 720x576 clip with our title-set conversion (bench_convert: probe, decode, scale,
# MPEG-2 and AC-3 encoding, VOB parts) and with the ffmpeg CLI doing the same work (the same MPEG-2
# encoder settings, AC-3, DVD program stream), both on the same CPUs (`taskset -c CPUS`) and both
# timed from outside as whole processes. Every codec works with one thread on both sides; ours runs
# once with its stages overlapping and once one after another. Ratios: ours / ffmpeg, time.
#   bench/convert/run_convert_bench.sh BUILD_DIR [WORK_DIR]      CPUS=0 (default) or e.g. 0-3
set -euo pipefail
build=${1:?build folder}
work=${2:-$(mktemp -d)}
cpus=${CPUS:-0}
mkdir -p "$work"
src="$work/src43.mkv"
if [ ! -f "$src" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 60 -aspect 4:3 -c:v mpeg4 -q:v 3 -bf 0 -c:a libmp3lame -b:a 192k "$src"
fi
cat "$src" > /dev/null

timed() {  # label, command...: prints wall and CPU seconds, sets wall_<label>
  local label=$1
  shift
  /usr/bin/time -f "%e %U %S" -o "$work/times.txt" taskset -c "$cpus" "$@" > "$work/$label.out" 2>&1 || {
    echo "$label failed" >&2
    cat "$work/$label.out" >&2
    exit 1
  }
  read -r wall user sys < "$work/times.txt"
  printf "%-12s %7.2f s wall %7.2f s CPU\n" "$label" "$wall" "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')"
  eval "wall_$label=$wall"
}

echo "CPUs $cpus; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
rm -rf "$work/ours"
timed pipelined "$build/bench/convert/bench_convert" "$src" "$work/ours"
rm -rf "$work/ours"
timed onethread "$build/bench/convert/bench_convert" "$src" "$work/ours" one-thread
timed ffmpeg ffmpeg -nostdin -v error -y -threads 1 -i "$src" -threads 1 -c:v mpeg2video -s 720x576 -r 25 \
  -b:v 6000k -maxrate 9000k -minrate 0 -bufsize 1835008 -rc_init_occupancy 1376256 -bt 3000k \
  -bf 2 -g 13 -mpv_flags +strict_gop -b_strategy 0 -qmin 1 -qmax 31 -lmin 118 -lmax 3658 -mblmin 118 -mblmax 3658 \
  -qdiff 3 -qblur 0.5 -qcomp 0.5 -qsquish 0 -rc_eq 'tex^qComp' -b_qfactor 1.25 -b_qoffset 1.25 -i_qfactor -0.8 \
  -i_qoffset 0 -mepc 256 -motion_est epzs -sc_threshold 1000000000 -dc 0 -pix_fmt yuv420p \
  -c:a ac3 -b:a 192k -ar 48000 -f dvd "$work/ffmpeg.vob"
awk -v p="$wall_pipelined" -v o="$wall_onethread" -v f="$wall_ffmpeg" \
  'BEGIN { printf "ratio (ours / ffmpeg, wall time): stages overlapping %.2f, one thread %.2f\n", p / f, o / f }'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
