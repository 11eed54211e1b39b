#!/bin/bash
# Serves the image stream of a DVD-Video folder of about SIZE_MB megabytes (default 4096) to /dev/null
# with orv_image, and runs genisoimage -dvd-video on the same folder: time, throughput and peak memory
# of both, with the files in the page cache. A small folder shows that memory does not grow with size.
#   bench/image_stream/run.sh [BUILD_DIR] [SIZE_MB]
set -euo pipefail
build=$(realpath "${1:-build}")
size_mb=${2:-4096}
tool="$build/orv_image"
[ -x "$tool" ] || { echo "no $tool: build first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A noisy 4-second PAL clip at 9 Mb/s, looped by stream copy to the wanted size, authored as one title.
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=size=720x576:rate=25:duration=4,noise=alls=60:allf=t" \
  -f lavfi -i sine=frequency=440:duration=4 -target pal-dvd -aspect 4:3 -b:v 9M clip.mpg
loops=$(( size_mb * 1048576 / $(stat -c %s clip.mpg) ))
ffmpeg -nostdin -v error -y -stream_loop "$loops" -i clip.mpg -c copy -f dvd long.mpg
rm clip.mpg
for name in small long; do
  src=long.mpg
  [ "$name" = small ] && { ffmpeg -nostdin -v error -y -t 4 -i long.mpg -c copy -f dvd small.mpg; src=small.mpg; }
  cat > "$name.xml" <<XML
<dvdauthor><vmgm><menus><video format="pal"/></menus></vmgm>
<titleset><titles><video format="pal"/><pgc><vob file="$work/$src"/></pgc></titles></titleset></dvdauthor>
XML
  dvdauthor -o "$name" -x "$name.xml" >/dev/null 2>&1
done
rm long.mpg small.mpg

measure() {  # label, command...: prints seconds, MB/s of the image size, peak resident KiB
  local label=$1 bytes=$2
  shift 2
  /usr/bin/time -f "%e %M" -o times.txt "$@" >/dev/null 2>&1
  read -r seconds kib < times.txt
  printf "%-34s %10.2f s %10.1f MB/s %10d KiB\n" "$label" "$seconds" \
    "$(echo "$bytes / 1000000 / ($seconds + 0.0001)" | bc -l)" "$kib"
}

for name in small long; do
  cat "$name"/VIDEO_TS/* > /dev/null   # page-cache the files
  bytes=$(du -cb "$name"/VIDEO_TS | tail -1 | cut -f1)
  echo "folder $name: $bytes bytes"
  for run in 1 2; do
    measure "orv_image (run $run)" "$bytes" "$tool" "$name" /dev/null
    measure "genisoimage -dvd-video (run $run)" "$bytes" genisoimage -quiet -dvd-video -o /dev/null "$name"
  done
done
