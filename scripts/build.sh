#!/usr/bin/env bash
# Configures and builds one build directory: scripts/build.sh [build-dir] [Release|Debug|Asan|Tsan]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/build}"
type="${2:-Release}"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE="$type" >/dev/null
cmake --build "$dir" -j "$(nproc)"
