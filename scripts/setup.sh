#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Pellimor needs.
# Idempotent: when everything is present it prints nothing and touches nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache mold clang lld libclang-rt-dev
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev zlib1g-dev libisal-dev nlohmann-json3-dev libpng-dev libicu-dev
  libavcodec-dev libavutil-dev libswscale-dev ffmpeg
  libavahi-client-dev avahi-daemon avahi-utils
  libsecret-1-dev gnome-keyring libsecret-tools dbus dbus-x11
  libx11-dev libxext-dev libxtst-dev libxdamage-dev libxfixes-dev libxrandr-dev libxkbcommon-dev
  qt6-base-dev libqt6svg6 libgl-dev libqt6opengl6-dev libgl1-mesa-dri libegl1 libegl-mesa0 libglx-mesa0 libgles2 qt6-qpa-plugins
  qt6-svg-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb x11-utils x11-xserver-utils xclip xdotool libxi-dev xauth imagemagick tigervnc-standalone-server tigervnc-viewer
  openssl iproute2 procps socat
  at-spi2-core libatspi2.0-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
