#!/usr/bin/env bash
# Mesh kind on a ~1.3-million-triangle sphere of radius 20 A at Grid_scale 2 and 4: per-step
# times, peak memory, ray throughput and map-writing speed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${VARNELO:-$root/build/varnelo}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 "$root/bench/make_icosphere.py" 20 8 sphere.off 0.13 -0.21 0.07
# Four zero-radius atoms spanning the sphere's box fix the grid.
printf -- '-20 -20 -20 0\n20 20 20 0\n-20 20 -20 0\n20 -20 20 0\n' > box.xyzr
for scale in 2 4; do
  cat > run.prm <<PRM
Surface = mesh
Surface_File_Name = sphere.off
XYZR_FileName = box.xyzr
Grid_scale = $scale
Build_epsilon_maps = true
Build_status_map = true
Project_boundary_grid_points = true
Save_eps_maps = true
Check_duplicated_vertices = false
Max_mesh_patches_per_auxiliary_grid_cell = 5000
Number_thread = ${THREADS:--1}
PRM
  python3 "$root/bench/phase_times.py" --label "mesh sphere, 1.3M triangles, Grid_scale $scale" -- "$bin" run.prm | tee log.txt
  n=$(grep -o 'Grid is [0-9]*' log.txt | head -1 | awk '{print $3}' || true)
  bytes=$(cat sphere.off.epsmap?.txt | wc -c)
  echo "  grid $n^3, epsilon map text $((bytes / 1024 / 1024)) MB"
  rm -f sphere.off.epsmap?.txt
done
