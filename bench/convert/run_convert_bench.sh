#!/usr/bin/env bash
# Converts a 60 s 720x576 clip with our title-set conversion and with the ffmpeg CLI doing the same
# work (one thread, the same MPEG-2 encoder settings, AC-3, DVD program stream) and prints both
# speeds and their ratio.
#   bench/convert/run_convert_bench.sh BUILD_DIR [WORK_DIR]
set -euo pipefail
build=${1:?build folder}
work=${2:-$(mktemp -d)}
mkdir -p "$work"
src="$work/src43.mkv"
if [ ! -f "$src" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 60 -aspect 4:3 -c:v mpeg4 -q:v 3 -bf 0 -c:a libmp3lame -b:a 192k "$src"
fi
cat "$src" > /dev/null

rm -rf "$work/ours"
ours=$(taskset -c 0 "$build/bench/convert/bench_convert" "$src" "$work/ours")
echo "$ours"

start=$(date +%s.%N)
taskset -c 0 ffmpeg -nostdin -v error -y -threads 1 -i "$src" -threads 1 -c:v mpeg2video -s 720x576 -r 25 \
  -b:v 6000k -maxrate 9000k -minrate 0 -bufsize 1835008 -rc_init_occupancy 1376256 -bt 3000k \
  -bf 2 -g 13 -mpv_flags +strict_gop -b_strategy 0 -qmin 1 -qmax 31 -lmin 118 -lmax 3658 -mblmin 118 -mblmax 3658 \
  -qdiff 3 -qblur 0.5 -qcomp 0.5 -qsquish 0 -rc_eq 'tex^qComp' -b_qfactor 1.25 -b_qoffset 1.25 -i_qfactor -0.8 \
  -i_qoffset 0 -mepc 256 -motion_est epzs -dc 0 -pix_fmt yuv420p \
  -c:a ac3 -b:a 192k -ar 48000 -f dvd "$work/ffmpeg.vob"
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" 'BEGIN { printf "ffmpeg             %.2f s  1500 pictures  %.1f fps\n", e - s, 1500 / (e - s) }'
echo "$ours" | awk -v s="$start" -v e="$end" '{ printf "ratio (ours / ffmpeg fps)  %.2f\n", $6 / (1500 / (e - s)) }'
