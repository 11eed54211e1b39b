#!/usr/bin/env bash
# Multiplexes about 1 GB of PAL program stream into VOB parts with our multiplexer and with dvdauthor
# (both on one core, warm page cache). Like for like: both figures include reading and demultiplexing
# the input (dvdauthor reads the program stream itself; ours is demultiplexed by libavformat in the
# same process). Ratio: ours / dvdauthor, time; peak memory of each.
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
echo "input: $(du -m "$big" | cut -f1) MB; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
cat "$big" > /dev/null   # warm the page cache

echo "== movrana dvd_mux"
rm -rf "$work/ours"
taskset -c 0 "$build/bench/dvd_mux/bench_dvd_mux" "$big" "$work/ours" | tee "$work/ours.txt"
ours=$(awk '/^demux \+ mux/ { print $4 }' "$work/ours.txt")

echo "== dvdauthor"
rm -rf "$work/theirs"
/usr/bin/time -f "%e %M" -o "$work/times.txt" taskset -c 0 dvdauthor -o "$work/theirs" -t -v pal+4:3 -a ac3 "$big" \
  > "$work/theirs.txt" 2>&1 || { grep ERR "$work/theirs.txt" >&2; exit 1; }
read -r theirs kib < "$work/times.txt"
size=$(du -cb "$work"/theirs/VIDEO_TS/VTS_01_*.VOB | tail -1 | cut -f1)
awk -v t="$theirs" -v b="$size" -v k="$kib" \
  'BEGIN { printf "dvdauthor          %.2f s  (%.1f MB/s over %.1f MB)\npeak memory        %.1f MB\n", t, b / 1e6 / t, b / 1e6, k / 1024 }'
awk -v o="$ours" -v t="$theirs" 'BEGIN { printf "ratio (ours / dvdauthor, time, reading included): %.2f\n", o / t }'
