#!/usr/bin/env bash
# The "ses" or "skin" kind on every molecule in data/ at Grid_scale 2 and 4 (epsilon and status
# maps, boundary grid points projected, nothing saved): per-step times and peak memory, next to
# a peer on the same atoms: EDTSurf's SES for "ses", CGAL's skin mesher for "skin".
#   bench/molecule_bench.sh ses|skin [molecule...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:-ses}"
shift || true
molecules=("$@")
[ ${#molecules[@]} -eq 0 ] && molecules=(helix0 1ajj 1a63 mache)
bin="${VARNELO:-$root/build/varnelo}"
if [ "$kind" = skin ]; then
  cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DVARNELO_BENCH=ON -DVARNELO_TESTS=OFF >/dev/null
  cmake --build "$root/build-bench" -j "$(nproc)" --target cgal_skin_volume >/dev/null
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
for m in "${molecules[@]}"; do
  xyzr="$root/data/$m.xyzr"
  [ -f "$xyzr" ] || xyzr="$m"  # a path to a tiled molecule
  for scale in ${SCALES:-2 4}; do
    cat > run.prm <<PRM
Surface = $kind
XYZR_FileName = $xyzr
Grid_scale = $scale
Build_epsilon_maps = true
Build_status_map = true
Project_boundary_grid_points = true
Number_thread = ${THREADS:--1}
PRM
    # The phase timer's own total (from the program's start to its exit), without the start-up
    # of the Python interpreter, which would dominate the small runs.
    report="$(python3 "$root/bench/phase_times.py" --label "$kind $m Grid_scale $scale" -- "$bin" run.prm)"
    echo "$report"
    ours=$(echo "$report" | sed -nE 's/^  total ([0-9.]+) s.*/\1/p')
    eval "ours_$scale=$ours"
    if [ "$kind" = ses ] && [ -f "$root/data/$m.pdb" ]; then
      start=$(date +%s.%N)
      /usr/bin/time -f "  EDTSurf peak memory %M KB" EDTSurf -i "$root/data/$m.pdb" -o edt -s 4 -f "$scale" -p 1.4 \
        2>&1 | grep -E 'Total area|peak memory' | sed 's/^/  EDTSurf: /'
      theirs=$(echo "$(date +%s.%N) - $start" | bc)
      echo "  EDTSurf SES at scale $scale: ${theirs}s; varnelo/EDTSurf wall time ratio $(echo "scale=2; $ours / $theirs" | bc)"
    fi
  done
  if [ "$kind" = skin ] && [ -f "$root/data/$m.xyzr" ]; then
    peer="$("$root/build-bench/bench/cgal_skin_volume" "$root/data/$m.xyzr" 0.45 1)"
    echo "  $peer"
    theirs=$(echo "$peer" | sed -E 's/.* ([0-9.]+) s$/\1/')
    for scale in ${SCALES:-2 4}; do
      ours=$(eval echo "\$ours_$scale")
      echo "  CGAL mesher / varnelo skin at Grid_scale $scale wall time ratio $(echo "scale=2; $theirs / $ours" | bc)"
    done
  fi
done
