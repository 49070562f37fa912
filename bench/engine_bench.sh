#!/usr/bin/env bash
# The engine benchmarks (see bench/engine_bench.py for the options and what is measured):
#   bench/engine_bench.sh [mache]   ses and skin on mache at Grid_scale 2, 1/2/4/8 threads, EDTSurf beside
#   bench/engine_bench.sh scaling   two tiled copies of mache (16.6k atoms) at Grid_scale 4, 1 and 8 threads
#   bench/engine_bench.sh huge      64 tiled copies of mache (530k atoms) at Grid_scale 2, 4 threads, once
#   bench/engine_bench.sh -- ARGS   engine_bench.py with your own arguments
# The machine is shared: read the medians, and compare runs made in one session.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
preset="${1:-mache}"
shift || true
case "$preset" in
  mache) exec python3 "$here/engine_bench.py" "$@" ;;
  scaling) exec python3 "$here/engine_bench.py" --tile 2 --scale 4 --threads 1,8 --no-peer "$@" ;;
  huge) exec python3 "$here/engine_bench.py" --tile 64 --scale 2 --threads 4 --repeats 1 --no-peer "$@" ;;
  --) exec python3 "$here/engine_bench.py" "$@" ;;
  *) echo "usage: $0 [mache|scaling|huge|-- ARGS]" >&2; exit 2 ;;
esac
