#!/usr/bin/env bash
# Times the subtitle files that once held a job for minutes, each at one size and at twice that
# size: an entry of thousands of lines, a line of one huge piece before "/n", a line of many short
# pieces, and many entries in descending order. Prints the machine's load beside each figure (the
# machine may be shared).
#   bench/subtitles/run_subtitle_bench.sh BUILD_DIR [WORK_DIR] [TIME_LIMIT_SECONDS]
set -euo pipefail
build=${1:?build folder}
work=${2:-$(mktemp -d)}
limit=${3:-120}
mkdir -p "$work"

python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
def write(name, text):
    with open(f"{work}/{name}", "w") as f:
        f.write(text)
def tall(lines):
    return "1\n00:00:01,000 --> 00:00:05,000\n" + "\n".join(["W@M#" * 10] * lines) + "\n"
def piece(repeats):
    return "1\n00:00:01,000 --> 00:00:05,000\n" + "{\\" * repeats + "/nx\n"
def pieces(count):
    return "1\n00:00:01,000 --> 00:00:05,000\n" + "ab/n" * count + "x\n"
def descending(count):
    out = []
    for n in range(count):
        t = (count - n) * 100  # within a day even at 600,000 entries
        def ts(ms):
            return "%02d:%02d:%02d,%03d" % (ms // 3600000, ms // 60000 % 60, ms // 1000 % 60, ms % 1000)
        out.append(f"{n + 1}\n{ts(t)} --> {ts(t + 40)}\nline {n + 1}\n")
    return "\n".join(out)
write("tall-2000.srt", tall(2000))
write("tall-4000.srt", tall(4000))
write("piece-200k.srt", piece(100000))
write("piece-400k.srt", piece(200000))
write("piece-10m.srt", piece(5000000))
write("piece-20m.srt", piece(10000000))
write("pieces-200k.srt", pieces(200000))
write("pieces-400k.srt", pieces(400000))
write("descending-300k.srt", descending(300000))
write("descending-600k.srt", descending(600000))
PY

run() {
  local name=$1 mode=${2:-}
  local result
  result=$(QT_QPA_PLATFORM=offscreen timeout "$limit" "$build/bench/subtitles/bench_subtitles" "$work/$name" $mode) ||
    result="not done after $limit s"
  printf '%-22s %s   load:%s\n' "$name" "$result" "$(uptime | sed 's/.*load average: //')"
}

for name in tall-2000.srt tall-4000.srt piece-200k.srt piece-400k.srt piece-10m.srt piece-20m.srt pieces-200k.srt \
  pieces-400k.srt; do
  run "$name"
done
# Loading is what grew with the entry count; rendering 600,000 pictures is a job's own length.
for name in descending-300k.srt descending-600k.srt; do run "$name" load; done
