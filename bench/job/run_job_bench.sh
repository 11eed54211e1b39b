#!/usr/bin/env bash
# Times the whole unattended job, `movrana -file SRC -auto TRUE -close` (probe, conversion, DVD
# folder with its IFO files), against two peer pipelines at the same video bit rate, each followed
# by dvdauthor: `ffmpeg -threads 1 -target pal-dvd` ("peer1") and the same with ffmpeg's default
# threads ("peerN"). Sources: a 720x576 MPEG-4/MP3 clip ("pal"), a 1920x1080 H.264/AAC clip ("hd"),
# where decoding and scaling weigh more, a 720x480 23.976 H.264/AAC film clip ("ntsc", soft
# pulldown here, -target ntsc-dvd for the peers) and a 720x576 H.264 clip at 40 Mbit/s with heavy
# grain ("grain"), where the codecs are nearly the whole cost, and a 720x576 H.264 film with light grain
# and 16:9 pictures ("film", the long source). Each CPU set (`taskset`) runs ROUNDS
# interleaved rounds (the three jobs in a rotating order, so a load change hits all of them); every
# round gives the ratios ours / peer of wall time, CPU time and peak resident memory, and the
# medians of those per-round ratios are printed. Other load on the machine skews single runs: the
# load is printed before and after every source.
#   bench/job/run_job_bench.sh [BUILD_DIR] [WORK_DIR]
#   ROUNDS=5 CPUSETS="0-1 all" SOURCES="pal hd ntsc" CLIP_SECONDS=60
#   PEERS="peerN": only the default-threads peer (the one-thread peer takes long on long sources)
#   QUALITY="pal grain": PSNR and SSIM against the source of ours and of the default-threads peer at
#     the same video bit rate, with both video sizes (all cores, one run each), over the whole title
#     and over the JOIN_PICTURES (15) pictures after each place where our chunks join: the closed
#     picture groups of our video after its first (every other group of ours is open)
#   BASELINE_BUILD=DIR: the quality rows also for the movrana of another build (e.g. one whose video
#     is coded by a single encoder), at its own bit rate
#   SECONDS_LONG=7200 LONG_SOURCE=film: also ours against the default-threads peer, once, on the clip
#     and on a long source (wall ratio, our peak memory: flat in the length when equal)
set -euo pipefail
build=$(realpath "${1:-build}")
program="$build/movrana"
[ -x "$program" ] || { echo "no $program: build first" >&2; exit 1; }
for tool in ffmpeg dvdauthor taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
rounds=${ROUNDS:-5}
cpusets=${CPUSETS:-"0-1 all"}
peers=${PEERS:-"peer1 peerN"}
sources=${SOURCES:-"pal hd ntsc"}
quality=${QUALITY:-}
long=${SECONDS_LONG:-}
long_source=${LONG_SOURCE:-film}
baseline=${BASELINE_BUILD:+$(realpath "$BASELINE_BUILD")/movrana}
join_pictures=${JOIN_PICTURES:-15}
clip=${CLIP_SECONDS:-60}
if [ -n "${2:-}" ]; then
  work=$(realpath -m "$2")
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
cd "$work"

make_source() {  # name, seconds -> path
  local name=$1 seconds=$2 file
  case $name in
    pal) file="$work/pal_$seconds.avi"
      [ -f "$file" ] || ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=size=720x576:rate=25:duration=$seconds" \
        -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$seconds" -ac 2 -aspect 4:3 -c:v mpeg4 -q:v 3 \
        -bf 0 -c:a libmp3lame -b:a 192k "$file" ;;
    hd) file="$work/hd_$seconds.mkv"
      [ -f "$file" ] || ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25:duration=$seconds" \
        -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$seconds" -ac 2 -c:v libx264 -preset veryfast \
        -crf 20 -pix_fmt yuv420p -c:a aac -b:a 192k "$file" ;;
    ntsc) file="$work/ntsc_$seconds.mkv"
      [ -f "$file" ] || ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=720x480:rate=24000/1001:duration=$seconds" \
        -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$seconds" -ac 2 -aspect 16:9 -c:v libx264 \
        -preset veryfast -crf 20 -pix_fmt yuv420p -c:a aac -b:a 192k "$file" ;;
    grain) file="$work/grain_$seconds.mkv"
      [ -f "$file" ] || ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=720x576:rate=25:duration=$seconds" \
        -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$seconds" -vf "noise=alls=30:allf=t+u" -ac 2 \
        -aspect 4:3 -c:v libx264 -preset veryfast -b:v 40M -maxrate 40M -bufsize 20M -pix_fmt yuv420p -c:a aac \
        -b:a 192k "$file" ;;
    film) file="$work/film_$seconds.mkv"
      [ -f "$file" ] || ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=720x576:rate=25:duration=$seconds" \
        -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$seconds" -vf "noise=alls=8:allf=t+u" -ac 2 \
        -aspect 16:9 -c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p -c:a aac -b:a 192k "$file" ;;
  esac
  cat "$file" > /dev/null
  echo "$file"
}

aspect_of() { case $1 in hd | ntsc | film) echo 16:9 ;; *) echo 4:3 ;; esac; }
standard_of() { [ "$1" = ntsc ] && echo ntsc || echo pal; }

pin() {  # cpuset -> command prefix
  [ "$1" = all ] && return
  echo "taskset -c $1"
}

timed() {  # label, command...: runs it under /usr/bin/time; sets last_wall, last_cpu, last_kib
  local label=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/times.txt" "$@" > "$work/$label.out" 2>&1 || {
    echo "$label failed:" >&2
    tail -20 "$work/$label.out" >&2
    exit 1
  }
  local user sys
  read -r last_wall user sys last_kib < "$work/times.txt"
  last_cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
}

# Ours: a private settings folder (no burning, no menu), a fresh working folder each run.
run_ours() {  # cpuset, source[, program]
  local program=${3:-$program}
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
  local run=(env MOVRANA_REGISTRY_DIR="$work/registry" XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/data"
             QT_QPA_PLATFORM=offscreen)
  # The bus daemon starts outside the measured command.
  command -v dbus-run-session >/dev/null && run=(dbus-run-session -- "${run[@]}")
  # shellcheck disable=SC2046
  "${run[@]}" /usr/bin/time -f "%e %U %S %M" -o "$work/times.txt" $(pin "$1") "$program" -file "$2" -auto TRUE \
    -close > "$work/ours.out" 2>&1 || { echo "movrana failed:" >&2; tail -20 "$work/ours.out" >&2; exit 1; }
  local user sys
  read -r last_wall user sys last_kib < "$work/times.txt"
  last_cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  grep -q '"Completion_Status"=sz:"ok"' registry/machine.ini || { echo "the job did not end ok" >&2; exit 1; }
  # The video bit rate our job chose ("Output Stream#0 - Video: ..., 8308 kb/s").
  rate=$(grep -a 'Output Stream#0 - Video' data/Orv/movrana.log | head -1 | sed -n 's/.* \([0-9]\+\) kb\/s.*/\1/p')
  [ -n "$rate" ] || { echo "no video bit rate in our log" >&2; exit 1; }
}

run_peer() {  # cpuset, source, threads (1 or "default"), aspect, standard (pal or ntsc)
  local threads=() label=peer1 format=${5^^}
  [ "$3" = 1 ] && threads=(-threads 1) || label=peerN
  rm -rf peer peer.mpg
  # shellcheck disable=SC2046
  timed "$label" $(pin "$1") sh -c "ffmpeg -nostdin -v error -y ${threads[*]} -i '$2' ${threads[*]} -target $5-dvd \
    -aspect $4 -b:v ${rate}k -b:a 192k peer.mpg && VIDEO_FORMAT=$format dvdauthor -o peer -t peer.mpg >/dev/null 2>&1 && \
    VIDEO_FORMAT=$format dvdauthor -o peer -T >/dev/null 2>&1"
}

# The pictures (counted from 0) where a closed group of a program stream's video starts, the first
# left out: where our chunks join.
closed_groups() {  # mpeg input
  ffmpeg -nostdin -v error -y -i "$1" -map 0:v -c copy -f mpeg2video "$work/joins.m2v"
  python3 - "$work/joins.m2v" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
pictures, joins = 0, []
at = data.find(b"\x00\x00\x01")
while at != -1 and at + 7 < len(data):
    code = data[at + 3]
    if code == 0x00:
        pictures += 1
    elif code == 0xB8 and (data[at + 7] >> 6) & 1 and pictures > 0:
        joins.append(pictures)
    at = data.find(b"\x00\x00\x01", at + 3)
print(" ".join(map(str, joins)))
PY
}

# PSNR and SSIM of a program stream's video against the source, both from their first picture: over
# the whole stream, then the mean of the per-picture values on the pictures after each join.
video_quality() {  # mpeg input, source, joins (picture numbers)
  rm -f "$work/psnr.log" "$work/ssim.log"
  ffmpeg -nostdin -v info -i "$1" -i "$2" -lavfi "[0:v]setpts=PTS-STARTPTS[a];[1:v]setpts=PTS-STARTPTS[b];\
[a]split[a1][a2];[b]split[b1][b2];[a1][b1]psnr=stats_file=$work/psnr.log;[a2][b2]ssim=stats_file=$work/ssim.log" \
    -f null - 2>&1 |
    awk '/PSNR / { for (i = 1; i <= NF; i++) if ($i ~ /^average:/) { sub("average:", "", $i); p = $i } }
         /SSIM / { for (i = 1; i <= NF; i++) if ($i ~ /^All:/) { sub("All:", "", $i); s = $i } }
         END { printf "%s %s ", p, s }'
  awk -v joins="$3" -v j="$join_pictures" '
    BEGIN { n = split(joins, at, " "); for (k = 1; k <= n; k++) for (i = 0; i < j; i++) near[at[k] + i] = 1 }
    FNR == 1 { f = FILENAME ~ /psnr/ ? "psnr_avg" : "All" }
    { n = 0; v = ""
      for (i = 1; i <= NF; i++) { split($i, kv, ":"); if (kv[1] == "n") n = kv[2]; if (kv[1] == f) v = kv[2] } }
    (n - 1) in near && v != "" && v != "inf" { sum[FILENAME] += v; count[FILENAME]++ }
    END { printf "%.2f %.4f", count[ARGV[1]] ? sum[ARGV[1]] / count[ARGV[1]] : 0,
                               count[ARGV[2]] ? sum[ARGV[2]] / count[ARGV[2]] : 0 }' "$work/psnr.log" "$work/ssim.log"
}

video_mib() {  # mpeg input -> MiB of its video elementary stream
  ffmpeg -nostdin -v error -y -i "$1" -map 0:v -c copy -f mpeg2video "$work/video.m2v"
  awk -v b="$(stat -c %s "$work/video.m2v")" 'BEGIN { printf "%.2f", b / 1048576 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs; $rounds rounds"
printf "%-5s %-5s %-6s %9s %9s %9s %9s %9s %9s\n" source cpus peer "wall" "CPU" "peak" "ours s" "peer s" "ours MiB"
for source in $sources; do
  src=$(make_source "$source" "$clip")
  aspect=$(aspect_of "$source")
  standard=$(standard_of "$source")
  echo "load at $source: $(cut -d' ' -f1-3 /proc/loadavg)"
  for cpus in $cpusets; do
    : > "$work/rounds.txt"
    run_ours "$cpus" "$src"  # warms the caches and fixes the bit rate for the peers
    for ((r = 0; r < rounds; r++)); do
      declare -A w c k
      for job in $(printf "%s\n" ours $peers | awk -v r="$r" '{ a[NR - 1] = $0 } END { for (i = 0; i < NR; i++) print a[(i + r) % NR] }'); do
        case $job in
          ours) run_ours "$cpus" "$src" ;;
          peer1) run_peer "$cpus" "$src" 1 "$aspect" "$standard" ;;
          peerN) run_peer "$cpus" "$src" default "$aspect" "$standard" ;;
        esac
        w[$job]=$last_wall c[$job]=$last_cpu k[$job]=$last_kib
      done
      for peer in $peers; do
        awk -v p="$peer" -v ow="${w[ours]}" -v pw="${w[$peer]}" -v oc="${c[ours]}" -v pc="${c[$peer]}" \
          -v ok="${k[ours]}" -v pk="${k[$peer]}" \
          'BEGIN { printf "%s %.4f %.4f %.4f %s %s %s\n", p, ow / pw, oc / pc, ok / pk, ow, pw, ok / 1024 }' >> "$work/rounds.txt"
      done
    done
    for peer in $peers; do
      col() { awk -v p="$peer" -v n="$1" '$1 == p { print $n }' "$work/rounds.txt" | median; }
      printf "%-5s %-5s %-6s %8.2fx %8.2fx %8.2fx %9.2f %9.2f %9.0f\n" "$source" "$cpus" "$peer" "$(col 2)" "$(col 3)" \
        "$(col 4)" "$(col 5)" "$(col 6)" "$(col 7)"
    done
  done
done
echo "ratios: medians of the per-round ratios ours / peer; seconds and MiB: medians of the rounds"
quality_row() {  # source, job, mpeg input, original, joins
  local psnr ssim joinPsnr joinSsim
  read -r psnr ssim joinPsnr joinSsim <<< "$(video_quality "$3" "$4" "$5")"
  printf "%-6s %-6s %9s %9s %9s %11s %11s\n" "$1" "$2" "$(video_mib "$3")" "$psnr" "$ssim" "$joinPsnr" "$joinSsim"
}
if [ -n "$quality" ]; then
  printf "%-6s %-6s %9s %9s %9s %11s %11s\n" source job "video MiB" "PSNR dB" SSIM "join PSNR" "join SSIM"
  for source in $quality; do
    src=$(make_source "$source" "$clip")
    jobs=(ours)
    [ -n "$baseline" ] && jobs+=(base)
    joins=
    for job in "${jobs[@]}"; do
      if [ "$job" = base ]; then run_ours all "$src" "$baseline"; else run_ours all "$src"; fi
      vobs=$(find ours -name 'VTS_01_*.VOB' ! -name 'VTS_01_0.VOB' | sort | paste -sd'|')
      [ "$job" = ours ] && joins=$(closed_groups "concat:$vobs")
      quality_row "$source" "$job" "concat:$vobs" "$src" "$joins"
    done
    echo "$source: our chunks join at $(wc -w <<< "$joins") places"
    run_peer all "$src" default "$(aspect_of "$source")" "$(standard_of "$source")"
    quality_row "$source" peerN peer.mpg "$src" "$joins"
  done
fi
if [ -n "$long" ]; then
  for seconds in "$clip" "$long"; do
    src=$(make_source "$long_source" "$seconds")
    run_ours all "$src"
    ours_wall=$last_wall ours_kib=$last_kib
    run_peer all "$src" default "$(aspect_of "$long_source")" "$(standard_of "$long_source")"
    awk -v s="$long_source" -v n="$seconds" -v o="$ours_wall" -v p="$last_wall" -v k="$ours_kib" \
      'BEGIN { printf "%s %s s, all CPUs: ours %.1f s, peerN %.1f s, %.2fx; our peak %d MiB\n", s, n, o, p, o / p, k / 1024 }'
  done
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
