#!/usr/bin/env bash
# Encodes the two-page PAL menu with our menu encoder, then has the ffmpeg CLI make 501 pictures of
# page 1 with the same settings (one thread, MPEG-2 at 8,716,000 bit/s, GOP 12, closed groups, DVD
# program stream), and prints both speeds and their ratio.
#   bench/menu/run_menu_bench.sh BUILD_DIR [WORK_DIR]
set -euo pipefail
build=${1:?build folder}
work=${2:-$(mktemp -d)}
mkdir -p "$work"

ours=$(QT_QPA_PLATFORM=offscreen taskset -c 0 "$build/bench/menu/bench_menu" "$work")
echo "$ours"

start=$(date +%s.%N)
taskset -c 0 ffmpeg -nostdin -v error -y -threads 1 -loop 1 -framerate 25 -i "$work/page1.png" -frames:v 501 \
  -threads 1 -c:v mpeg2video -s 720x576 -aspect 4:3 -b:v 8716000 -maxrate 8716000 -minrate 0 -bufsize 1835008 \
  -rc_init_occupancy 1376256 -bt 8716000 -bf 2 -g 12 -flags +cgop -sc_threshold 1000000000 \
  -mpv_flags +strict_gop -b_strategy 0 -qmin 1 -qmax 31 -lmin 118 -lmax 3658 -mblmin 118 -mblmax 3658 -qdiff 3 \
  -qblur 0.5 -qcomp 0.5 -rc_eq 'tex^qComp' -b_qfactor 1.25 -b_qoffset 1.25 -i_qfactor -0.8 -mepc 256 \
  -motion_est epzs -pix_fmt yuv420p -f dvd "$work/ffmpeg.vob"
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" 'BEGIN { printf "ffmpeg             %.2f s  501 pictures  %.1f fps\n", e - s, 501 / (e - s) }'
echo "$ours" | awk -v s="$start" -v e="$end" '{ printf "ratio (ours time / ffmpeg time)  %.2f\n", $2 / (e - s) }'
