#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need. Idempotent, non-interactive.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  qt6-base-dev qt6-base-dev-tools libqt6dbus6 libqt6network6 libgl-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libasound2-dev libudev-dev libblkid-dev libcrypto++-dev libjpeg62-turbo-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  dbus dbus-x11 xvfb xauth openbox libxml2-utils
  fonts-dejavu-core fonts-wqy-microhei ffmpeg dvdauthor lsdvd libdvdread-dev libdvdnav-dev genisoimage xorriso udftools p7zip-full time
  valgrind python3-dbusmock python3 libcurl4-openssl-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  echo "setup: all packages present"
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
