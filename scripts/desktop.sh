#!/usr/bin/env bash
# Starts a virtual desktop for trying the program by hand: Xvfb on display :N with a window manager.
# Usage: scripts/desktop.sh N   then   DISPLAY=:N build/app/movrana ...
#        scripts/desktop.sh N shot FILE.png   saves a screenshot of the whole screen.
set -euo pipefail
display=${1:?display number}
if [ "${2:-}" = shot ]; then
  exec import -display ":$display" -window root "${3:?file}"
fi
packages=(xvfb openbox xdotool imagemagick)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
sleep 1
DISPLAY=":$display" openbox >/dev/null 2>&1 &
sleep 1
echo "desktop on :$display (Xvfb $(pgrep -f "Xvfb :$display " | head -1))"
