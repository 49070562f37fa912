#!/usr/bin/env bash
# Builds and runs the whole test suite: scripts/test.sh [build-dir] [build type]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/build}"
type="${2:-Release}"
"$root/scripts/build.sh" "$dir" "$type"
cd "$dir" && ctest --output-on-failure -j "$(nproc)" --timeout 900
