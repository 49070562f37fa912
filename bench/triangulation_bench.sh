#!/usr/bin/env bash
# Marching cubes over a 401^3 grid in one pass: the mesh kind on a sphere of radius 38 A that
# nearly fills the grid, triangulated from the status map and in accurate mode (with and without
# smoothing); and the cavity labelling of the same maps (the bulk is the whole outside). A run without triangulation gives the peak memory of the maps alone, so the
# difference is what the triangulation adds. Prints the phase times and peak memory from each run's summary.
#   bench/triangulation_bench.sh        (VARNELO=path/to/varnelo, THREADS=n to override)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${VARNELO:-$root/build/varnelo}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
# 327680 triangles, edges of about 0.3 A: finer than the 0.25 A grid step would not change the
# triangulation, which only sees the maps.
python3 "$root/bench/make_icosphere.py" 38 7 sphere.off 0.13 -0.21 0.07
# Four zero-radius atoms at +-40.12 A: at Grid_scale 4 and the default perfil of 80 % the grid
# has floor(80.24 * 4 / 0.8) = 401 points per side.
printf -- '-40.12 -40.12 -40.12 0\n40.12 40.12 40.12 0\n-40.12 40.12 -40.12 0\n40.12 -40.12 40.12 0\n' > box.xyzr

run() {
  local label="$1"
  shift
  {
    cat <<PRM
Surface = mesh
Surface_File_Name = sphere.off
XYZR_FileName = box.xyzr
Grid_scale = 4
Build_epsilon_maps = true
Build_status_map = true
Project_boundary_grid_points = false
Check_duplicated_vertices = false
Number_thread = ${THREADS:-8}
PRM
    printf '%s\n' "$@"
  } > run.prm
  rm -rf out
  "$bin" run.prm -o out >/dev/null
  summary=$(ls out/*.summary.json)
  python3 "$root/bench/summary_table.py" --threads "${THREADS:-8}" "$summary" | sed "s|$summary|$label|"
  read -r grid peak seconds < <(python3 -c '
import json, sys
s = json.load(open(sys.argv[1]))
t = s["timings"]
print("x".join(map(str, s["grid"]["n"])), round(s["peak_memory_mb"]), round(t.get("triangulation", t.get("cavities", 0)), 3))' "$summary")
  [ "$grid" = 401x401x401 ] || { echo "expected a 401^3 grid, got $grid" >&2; exit 1; }
  if [ -z "${baseline:-}" ]; then baseline=$peak; fi
  echo "  => triangulation (or cavities) ${seconds} s, peak ${peak} MB (+$((peak - baseline)) MB over the maps-only run)"
  if [ -f out/triangulatedSurf.off ]; then
    echo "  => out/triangulatedSurf.off: $(grep -m1 -E '^[0-9]+ [0-9]+ 0$' out/triangulatedSurf.off |
      awk '{print $1 " vertices, " $2 " triangles"}'), $(( $(stat -c %s out/triangulatedSurf.off) / 1024 / 1024 )) MB"
    rm -f out/triangulatedSurf.off
  fi
}

n=401
echo "maps of a ${n}^3 grid: epsilon maps $(( n * n * n * 12 / 1024 / 1024 )) MB," \
  "idebmap $(( n * n * n / 1024 / 1024 )) MB, status map $(( n * n * n * 2 / 1024 / 1024 )) MB," \
  "lattice map of accurate mode $(( n * n * n / 1024 / 1024 )) MB"
run "maps only (no triangulation)" "Triangulation = false"
run "cavity detection (no triangulation)" "Triangulation = false" "Cavity_Detection_Filling = true"
run "status-map triangulation" "Triangulation = true" "Accurate_Triangulation = false"
run "accurate triangulation" "Triangulation = true" "Accurate_Triangulation = true"
run "accurate triangulation, smoothed" "Triangulation = true" "Accurate_Triangulation = true" "Smooth_Mesh = true"
