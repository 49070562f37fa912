#!/usr/bin/env bash
# Every surface kind on the shipped molecules under AddressSanitizer + UndefinedBehaviorSanitizer
# (build-asan) and ThreadSanitizer (build-tsan): Grid_scale 2, epsilon and status maps saved,
# cavity detection, boundary grid points, triangulation. A run fails when the program exits
# non-zero or prints a sanitizer report.
#
#   bench/sanitizer_molecules.sh [--quick] [--kinds k1,k2,...] [--builds asan,tsan] [--threads N]
#                                [--keep] [molecule...]
#
# Molecules are names in data/ (NAME.xyzr) or paths to .xyzr files; default: every molecule in
# data/. --quick runs only helix0 and 1ajj, the two smallest proteins (the 4-atom fixtures cast
# too few rows to put several workers to work). Kinds (default all, in this order): skin, ses,
# blobby, mesh (the blobby.off written by the blobby run), external (the maps saved by the skin
# run, under the names the external kind reads). --keep keeps every run's directory, not only
# the failed ones.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

usage() { sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }

kinds="skin,ses,blobby,mesh,external"
builds="asan,tsan"
threads=4
quick=0
keep=0
molecules=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --kinds) kinds="${2:?--kinds needs a list}"; shift ;;
    --builds) builds="${2:?--builds needs a list}"; shift ;;
    --threads) threads="${2:?--threads needs a number}"; shift ;;
    --keep) keep=1 ;;
    -h|--help) usage ;;
    -*) echo "unknown option $1" >&2; usage ;;
    *) molecules+=("$1") ;;
  esac
  shift
done
if [ ${#molecules[@]} -eq 0 ]; then
  if [ $quick -eq 1 ]; then
    molecules=(helix0 1ajj)
  else
    # Smallest first, so that a fault shows up early; the EDTSurf radius variants are copies.
    while read -r file; do molecules+=("$(basename "$file" .xyzr)"); done < <(
      ls -S -r "$root"/data/*.xyzr | grep -v '\.edtsurf\.xyzr$')
  fi
fi
IFS=, read -r -a kindList <<< "$kinds"
IFS=, read -r -a buildList <<< "$builds"
for kind in "${kindList[@]}"; do
  case "$kind" in skin|ses|blobby|mesh|external) ;; *) echo "unknown kind $kind" >&2; exit 2 ;; esac
done

jobs="${VARNELO_JOBS:-$(nproc)}"
for build in "${buildList[@]}"; do
  case "$build" in
    asan) type=Asan ;;
    tsan) type=Tsan ;;
    *) echo "unknown build $build" >&2; exit 2 ;;
  esac
  echo "== building $root/build-$build ($type)"
  if ! cmake -S "$root" -B "$root/build-$build" -DCMAKE_BUILD_TYPE=$type -DVARNELO_TESTS=OFF >/dev/null ||
     ! cmake --build "$root/build-$build" -j "$jobs" --target varnelo >/dev/null; then
    echo "   build failed"
    exit 1
  fi
done

# Findings are reported rather than left to end the run, so that one run shows them all.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:${UBSAN_OPTIONS:-}"
export TSAN_OPTIONS="second_deadlock_stack=1:${TSAN_OPTIONS:-}"
reportPattern='ERROR: AddressSanitizer|runtime error:|WARNING: ThreadSanitizer|ERROR: LeakSanitizer'

work="$(mktemp -d "${TMPDIR:-/tmp}/varnelo-sanitizers-XXXXXX")"
failures=0
runs=0
failedRuns=()
moleculeFailed=0

# writeParameters kind xyzr [surface file]
writeParameters() {
  cat > run.prm <<PRM
Surface = $1
XYZR_FileName = $2
Grid_scale = 2
Build_epsilon_maps = true
Build_status_map = true
Save_eps_maps = true
Save_Status_map = true
Project_boundary_grid_points = true
Save_bgps = true
Cavity_Detection_Filling = true
Triangulation = true
Accurate_Triangulation = true
Number_thread = $threads
PRM
  if [ -n "${3:-}" ]; then echo "Surface_File_Name = $3" >> run.prm; fi
}

# runOne build molecule kind xyzr: runs in $work/build/molecule/kind; 0 when clean.
runOne() {
  local build=$1 molecule=$2 kind=$3 xyzr=$4
  local dir="$work/$build/$molecule/$kind" base="$work/$build/$molecule"
  mkdir -p "$dir"
  cd "$dir" || return 1
  local surfaceFile=""
  case "$kind" in
    mesh)
      if [ ! -f "$base/blobby/blobby.off" ]; then
        echo "no blobby.off from a blobby run" > run.log
        cd "$root"; return 1
      fi
      cp "$base/blobby/blobby.off" blobby.off
      surfaceFile=blobby.off ;;
    external)
      local n
      for n in epsmapx epsmapy epsmapz projections status; do
        if [ ! -f "$base/skin/skin.$n.txt" ]; then
          echo "no skin.$n.txt from a skin run" > run.log
          cd "$root"; return 1
        fi
        cp "$base/skin/skin.$n.txt" "$n.txt"
      done ;;
  esac
  writeParameters "$kind" "$xyzr" "$surfaceFile"
  local status=0
  "$root/build-$build/varnelo" run.prm > run.log 2>&1 || status=$?
  cd "$root"
  if [ $status -ne 0 ]; then
    printf '\nexit status %d\n' "$status" >> "$dir/run.log"
    return 1
  fi
  if grep -qE "$reportPattern" "$dir/run.log"; then return 1; fi
  return 0
}

for build in "${buildList[@]}"; do
  for molecule in "${molecules[@]}"; do
    xyzr="$root/data/$molecule.xyzr"
    [ -f "$xyzr" ] || xyzr="$(cd "$(dirname "$molecule")" 2>/dev/null && pwd)/$(basename "$molecule")"
    if [ ! -f "$xyzr" ]; then
      echo "no molecule $molecule" >&2
      exit 2
    fi
    name="$(basename "$molecule" .xyzr)"
    moleculeFailed=0
    for kind in "${kindList[@]}"; do
      start=$(date +%s)
      runs=$((runs + 1))
      if runOne "$build" "$name" "$kind" "$xyzr"; then
        printf '%-5s %-10s %-9s ok (%ds)\n' "$build" "$name" "$kind" $(($(date +%s) - start))
      else
        moleculeFailed=1
        failures=$((failures + 1))
        log="$work/$build/$name/$kind/run.log"
        failedRuns+=("$build $name $kind: $log")
        printf '%-5s %-10s %-9s FAILED (%ds): %s\n' "$build" "$name" "$kind" $(($(date +%s) - start)) "$log"
        { grep -E "$reportPattern|exit status|<<ERROR>>|^no " "$log" | head -5; } | sed 's/^/      /'
      fi
    done
    # Runs of a molecule feed each other (blobby -> mesh, skin -> external): clean up only after
    # the last of them, and keep everything of a molecule with a failed run.
    if [ $keep -eq 0 ] && [ $moleculeFailed -eq 0 ]; then rm -rf "${work:?}/$build/$name"; fi
  done
done

echo "== $runs runs, $failures failed"
if [ $failures -gt 0 ]; then
  printf '   %s\n' "${failedRuns[@]}"
  echo "   run directories kept under $work"
  exit 1
fi
if [ $keep -eq 0 ]; then rm -rf "$work"; else echo "   run directories under $work"; fi
exit 0
