#!/usr/bin/env bash
# Installs what the build and the tests need; quick when everything is already there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  # build
  cmake ninja-build g++ pkg-config clang-format
  libboost1.81-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libpcre2-dev libarchive-dev libbrotli-dev libsodium-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  libglib2.0-dev libssl-dev zlib1g-dev libbz2-dev liblzma-dev libzstd-dev libfontconfig-dev
  # run and test
  ffmpeg fonts-dejavu-core fonts-noto-cjk fonts-noto-core gstreamer1.0-libav gstreamer1.0-plugins-good
  xvfb xauth webkit2gtk-driver openssl ca-certificates python3 curl
  openbox xdotool x11-utils procps python3-gi gir1.2-gtk-3.0 imagemagick
  minisign fuse3 libfuse3-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
command -v node >/dev/null 2>&1 || missing+=(nodejs npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ -f "$root/ui/package-lock.json" ]; then
  stamp="$root/ui/node_modules/.setup-stamp"
  if [ ! -f "$stamp" ] || [ "$root/ui/package-lock.json" -nt "$stamp" ]; then
    (cd "$root/ui" && npm ci --no-audit --no-fund)
    touch "$stamp"
  fi
fi
