#!/usr/bin/env bash
# Mesh kind on a ~1.3-million-triangle sphere of radius 20 A at Grid_scale 2 and 4, epsilon maps
# saved: the phase times, peak memory and ray throughput from each run's summary, and the size of
# the epsilon map text written.
#   bench/mesh_bench.sh        (VARNELO=path/to/varnelo, THREADS=n, default 8)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${VARNELO:-$root/build/varnelo}"
threads="${THREADS:-8}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 "$root/bench/make_icosphere.py" 20 8 sphere.off 0.13 -0.21 0.07
# Four zero-radius atoms spanning the sphere's box fix the grid.
printf -- '-20 -20 -20 0\n20 20 20 0\n-20 20 -20 0\n20 -20 20 0\n' > box.xyzr
cat > run.prm <<PRM
Surface = mesh
Surface_File_Name = sphere.off
XYZR_FileName = box.xyzr
Build_epsilon_maps = true
Build_status_map = true
Project_boundary_grid_points = true
Save_eps_maps = true
Check_duplicated_vertices = false
Number_thread = $threads
PRM
summaries=()
for scale in 2 4; do
  "$bin" run.prm -o "scale$scale" --set Grid_scale=$scale >/dev/null
  bytes=$(cat scale$scale/*epsmap?.txt | wc -c)
  echo "Grid_scale $scale: epsilon map text $((bytes / 1024 / 1024)) MB"
  rm -f scale$scale/*epsmap?.txt
  summaries+=(scale$scale/*.summary.json)
done
echo "mesh sphere, 1.3M triangles, $threads threads:"
python3 "$root/bench/summary_table.py" --threads "$threads" "${summaries[@]}"
