#!/usr/bin/env bash
# Installs everything the build and the tests need. Idempotent: when everything is there it
# only checks and returns within a second or two.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  nlohmann-json3-dev libspdlog-dev libfmt-dev libboost-dev libcurl4-openssl-dev libssl-dev libsodium-dev
  libarchive-dev libbrotli-dev brotli libsndfile1-dev libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  libsoxr-dev libsamplerate0-dev libpulse-dev pulseaudio pulseaudio-utils libayatana-appindicator3-dev
  libx11-dev libxtst-dev libxi-dev libatspi2.0-dev at-spi2-core libsecret-1-dev gnome-keyring
  libibus-1.0-dev ibus libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth x11-utils xdotool dbus dbus-x11
  imagemagick libgtest-dev libgmock-dev libbenchmark-dev libicu-dev
  chromium python3-onnx python3-numpy wamerican espeak-ng sox sound-theme-freedesktop
  curl ca-certificates
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get -o DPkg::Lock::Timeout=300 update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=300 install -y -q \
    --no-install-recommends "${missing[@]}"
fi

# Node.js and npm come with the machine (the nodejs package, npm from the npm registry);
# Debian's own npm package conflicts with that nodejs, so it is only a fallback.
if ! command -v npm >/dev/null; then
  DEBIAN_FRONTEND=noninteractive ${SUDO:-} apt-get -o DPkg::Lock::Timeout=300 install -y -q nodejs npm
fi

# Further installers (ONNX Runtime, page packages) live beside this script.
for step in scripts/install.d/*.sh; do
  [ -e "$step" ] || continue
  bash "$step"
done
