#!/usr/bin/env bash
# Multiplexes about 1 GB of PAL program stream into VOB parts with our multiplexer and with dvdauthor
# (both single core, warm page cache) and prints throughput and peak memory of each.
#   bench/dvd_mux/run_dvd_mux_bench.sh BUILD_DIR [WORK_DIR]
set -euo pipefail
build=${1:?build folder}
work=${2:-$(mktemp -d)}
mkdir -p "$work"
src="$work/src.mpg"
big="$work/big.mpg"
if [ ! -f "$big" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 60 -target pal-dvd -aspect 4:3 -b:v 8000k -maxrate 9000k "$src"
  ffmpeg -nostdin -v error -y -stream_loop 99 -i "$src" -c copy -f dvd "$big"
fi
echo "input: $(du -m "$big" | cut -f1) MB"
cat "$big" > /dev/null   # warm the page cache

echo "== movrana dvd_mux"
rm -rf "$work/ours"
taskset -c 0 "$build/bench/dvd_mux/bench_dvd_mux" "$big" "$work/ours"

echo "== dvdauthor"
rm -rf "$work/theirs"
start=$(date +%s.%N)
/usr/bin/time -f "peak memory        %M KB" taskset -c 0 dvdauthor -o "$work/theirs" -t -v pal+4:3 -a ac3 "$big" \
  2>&1 | grep -E "peak memory|ERR" || true
end=$(date +%s.%N)
size=$(du -cb "$work"/theirs/VIDEO_TS/VTS_01_*.VOB | tail -1 | cut -f1)
awk -v s="$start" -v e="$end" -v b="$size" 'BEGIN { printf "dvdauthor          %.2f s  (%.1f MB/s over %.1f MB)\n", e - s, b / 1e6 / (e - s), b / 1e6 }'
