#!/usr/bin/env bash
# Installs the build and test dependencies from Debian packages. Safe to run repeatedly.
set -euo pipefail
packages=(build-essential cmake g++ clang libclang-rt-14-dev libcgal-dev libgmp-dev libmpfr-dev libboost-thread-dev
          libjama-dev libtnt-dev googletest libgtest-dev povray povray-includes edtsurf time bc python3
          gemmi-dev tao-pegtl-dev libtbb-dev zlib1g-dev apbs)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
