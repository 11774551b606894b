#!/usr/bin/env bash
# Installs the Debian packages the build needs (and, with --test, the tools
# the tests use as outside references). Does nothing when all are present.
set -euo pipefail

build_pkgs=(zlib1g-dev libjpeg62-turbo-dev libwebp-dev libcurl4-openssl-dev libssl-dev
  libogg-dev libvorbis-dev libtheora-dev libode-dev libenet-dev libsdl2-dev libegl-dev
  libepoxy-dev libgl1-mesa-dri libegl-mesa0 libgtest-dev libgmock-dev libbenchmark-dev
  ninja-build ccache pkg-config cmake g++)
test_pkgs=(xvfb xdotool unzip zip unifdef etc1tool imagemagick python3-numpy python3-scipy
  python3-pil python3-psd-tools python3-shapely python3-networkx libpolyclipping-dev lua5.4
  rapidjson-dev libeigen3-dev libglm-dev libembree-dev libcgal-dev clang-14 libclang-rt-14-dev clang-16 libclang-rt-16-dev clang-format)

pkgs=("${build_pkgs[@]}")
if [[ "${1:-}" == "--test" ]]; then pkgs+=("${test_pkgs[@]}"); fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
((${#missing[@]} == 0)) && exit 0

echo "installing: ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
