#!/usr/bin/env bash
# The ses and skin benchmarks (bench/molecule_bench.py has the options and says what is measured):
#   bench/molecule_bench.sh [mache]  mache (8,279 atoms) at Grid_scale 2, 1/2/4/8 threads, EDTSurf beside ses
#                                    and CGAL's skin mesher beside skin, median of three
#   bench/molecule_bench.sh scaling  two tiled copies of mache (16.6k atoms) at Grid_scale 4, 1 and 8 threads
#   bench/molecule_bench.sh tiling   12 tiled copies of mache (99k atoms) at Grid_scale 2, 4 threads, volume
#                                    against 12 x mache's
#   bench/molecule_bench.sh huge     64 tiled copies of mache (530k atoms) at Grid_scale 2, 4 threads, once
#                                    (minutes and several GB: not for a shared machine's busy hours)
#   bench/molecule_bench.sh save     mache, ses at Grid_scale 2, 1 and 8 threads, every map saved (text and DX)
#   bench/molecule_bench.sh -- ARGS  molecule_bench.py with your own arguments
# Builds the CGAL peer (build-bench/, -DVARNELO_BENCH=ON) when skin is measured beside it. The machine
# is shared: read the medians, and compare only runs made in one session.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
preset="${1:-mache}"
shift || true
peer() {
  cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DVARNELO_BENCH=ON >/dev/null
  cmake --build "$root/build-bench" -j 8 --target cgal_skin_volume >/dev/null
}
case "$preset" in
  mache) peer; exec python3 "$here/molecule_bench.py" "$@" ;;
  scaling) exec python3 "$here/molecule_bench.py" --tile 2 --scale 4 --threads 1,8 --no-peer "$@" ;;
  tiling) exec python3 "$here/molecule_bench.py" --tile 12 --scale 2 --threads 4 --no-peer --compare-copies "$@" ;;
  huge) exec python3 "$here/molecule_bench.py" --tile 64 --scale 2 --threads 4 --repeats 1 --no-peer \
          --compare-copies "$@" ;;
  save) exec python3 "$here/molecule_bench.py" --kinds ses --threads 1,8 --no-peer --save "$@" ;;
  --) exec python3 "$here/molecule_bench.py" "$@" ;;
  *) echo "usage: $0 [mache|scaling|tiling|huge|save|-- ARGS]" >&2; exit 2 ;;
esac
