#!/usr/bin/env python3
"""Engine benchmark: the ses and skin kinds on one molecule for several thread counts, beside
EDTSurf on the same atoms in the same session.

Each configuration runs `--repeats` times (median reported); the peer runs once per round, so
its runs alternate with ours. A run builds the epsilon maps and projects the boundary grid
points, and saves nothing. Per-phase times come from the run summary (PREFIX.summary.json,
"timings") when the program writes one; otherwise only the total wall time is shown.

  engine_bench.py [--xyzr FILE] [--pdb FILE] [--kinds ses,skin] [--threads 1,2,4,8]
                  [--scale 2] [--repeats 3] [--tile COPIES] [--no-peer]

--tile builds COPIES tiled copies of the molecule with tile_molecule.py first (64 copies of
mache make about 530k atoms: a run of minutes and several GB, not for the test suite).
"""
import argparse
import glob
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PHASES = ["ray_index", "panel_0", "panel_1", "panel_2", "bgp_detection", "projection"]
CAST = ["panel_0", "panel_1", "panel_2"]


def data_file(name):
    for folder in ("/work/shared/data", os.path.join(ROOT, "data")):
        path = os.path.join(folder, name)
        if os.path.exists(path):
            return path
    return None


def timed(cmd, cwd):
    """Runs cmd under /usr/bin/time; returns (wall seconds, peak KB, stdout)."""
    start = time.monotonic()
    proc = subprocess.run(["/usr/bin/time", "-f", "PEAK_KB %M"] + cmd, cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, errors="replace")
    wall = time.monotonic() - start
    peak = re.findall(r"PEAK_KB (\d+)", proc.stderr)
    if proc.returncode != 0:
        sys.stderr.write(f"warning: {' '.join(cmd)} exited with {proc.returncode}\n{proc.stderr[-2000:]}")
    return wall, int(peak[-1]) if peak else 0, proc.stdout


def summary_numbers(folder):
    """Phase times and counts from the run summary, if the program wrote one."""
    files = glob.glob(os.path.join(folder, "*.summary.json"))
    if not files:
        return {}, {}
    with open(files[0]) as f:
        summary = json.load(f)

    def pairs(value):
        if isinstance(value, dict):
            return {k: float(v) for k, v in value.items() if isinstance(v, (int, float))}
        out = {}
        for item in value or []:
            if isinstance(item, dict) and "name" in item:
                out[item["name"]] = float(item.get("seconds", item.get("value", 0)))
            elif isinstance(item, (list, tuple)) and len(item) == 2:
                out[str(item[0])] = float(item[1])
        return out

    return pairs(summary.get("timings", {})), pairs(summary.get("counts", {}))


def run_ours(binary, kind, xyzr, scale, threads, folder):
    for stale in glob.glob(os.path.join(folder, "*")):
        if os.path.isfile(stale):
            os.remove(stale)
    with open(os.path.join(folder, "run.prm"), "w") as f:
        f.write(f"Surface = {kind}\nXYZR_FileName = {xyzr}\nGrid_scale = {scale}\n"
                "Build_epsilon_maps = true\nBuild_status_map = false\nProject_boundary_grid_points = true\n"
                f"Number_thread = {threads}\n")
    wall, peak, out = timed([binary, "run.prm"], folder)
    timings, counts = summary_numbers(folder)
    grid = re.findall(r"Grid is (\d+)", out)
    volume = re.findall(r"Estimated volume by averaged triple ray-casting ([0-9.eE+-]+)", out)
    rays = counts.get("rays_cast")
    if rays is None and grid:  # three panels of N x N lines on a cubic grid
        rays = 3 * int(grid[-1]) ** 2
    return {"wall": wall, "peak": peak, "timings": timings, "rays": rays or 0,
            "grid": int(grid[-1]) if grid else 0, "volume": float(volume[-1]) if volume else float("nan")}


def run_peer(pdb, scale, folder):
    wall, peak, _ = timed(["EDTSurf", "-i", pdb, "-o", os.path.join(folder, "edt"), "-s", "3", "-f", str(scale)],
                          folder)
    return {"wall": wall, "peak": peak}


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--xyzr", default=data_file("mache.xyzr"))
    p.add_argument("--pdb", default=None, help="atoms for EDTSurf (default: the .pdb beside --xyzr)")
    p.add_argument("--kinds", default="ses,skin")
    p.add_argument("--threads", default="1,2,4,8")
    p.add_argument("--scale", type=float, default=2)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--tile", type=int, default=0)
    p.add_argument("--no-peer", action="store_true")
    p.add_argument("--binary", default=os.environ.get("VARNELO", os.path.join(ROOT, "build", "varnelo")))
    args = p.parse_args()
    args.binary = os.path.abspath(args.binary)
    scale = int(args.scale) if args.scale == int(args.scale) else args.scale

    work = tempfile.mkdtemp(prefix="engine_bench.")
    try:
        xyzr = os.path.abspath(args.xyzr)
        pdb = args.pdb or (os.path.splitext(xyzr)[0] + ".pdb")
        if args.tile > 1:
            tiler = os.path.join(ROOT, "bench", "tile_molecule.py")
            tiled = os.path.join(work, f"tiled{args.tile}.xyzr")
            subprocess.run([sys.executable, tiler, xyzr, str(args.tile), tiled], check=True)
            if os.path.exists(pdb):
                tiled_pdb = os.path.join(work, f"tiled{args.tile}.pdb")
                subprocess.run([sys.executable, tiler, pdb, str(args.tile), tiled_pdb], check=True)
                pdb = tiled_pdb
            xyzr = tiled
        peer = not args.no_peer and shutil.which("EDTSurf") and os.path.exists(pdb)
        atoms = sum(1 for line in open(xyzr) if len(line.split()) >= 4)
        kinds = args.kinds.split(",")
        threads = [int(t) for t in args.threads.split(",")]
        ours = {(k, t): [] for k in kinds for t in threads}
        theirs = []
        folder = os.path.join(work, "run")
        os.makedirs(folder)
        for _ in range(args.repeats):
            if peer:
                theirs.append(run_peer(pdb, scale, folder))
            for k in kinds:
                for t in threads:
                    ours[(k, t)].append(run_ours(args.binary, k, xyzr, scale, t, folder))

        print(f"# {os.path.basename(xyzr)}: {atoms} atoms, Grid_scale {scale}, epsilon maps + bgp projection,"
              f" nothing saved; median of {args.repeats}")
        peer_wall = median([r["wall"] for r in theirs]) if theirs else None
        if theirs:
            print(f"EDTSurf -s 3 -f {scale} (1 thread): {peer_wall:.3f} s, peak "
                  f"{median([r['peak'] for r in theirs]) / 1024:.0f} MB")
        for k in kinds:
            runs0 = ours[(k, threads[0])]
            print(f"\n## {k} (grid {runs0[0]['grid']}, volume {runs0[0]['volume']:.1f} A^3)")
            have_phases = any(r["timings"] for r in runs0)
            head = f"{'threads':>7} {'total s':>8}"
            if have_phases:
                head += "".join(f" {name:>13}" for name in PHASES)
            head += f" {'peak MB':>8} {'rays/s/core':>12}"
            if peer_wall:
                head += f" {'/EDTSurf':>9}"
            print(head)
            base_total = None
            for t in threads:
                runs = ours[(k, t)]
                total = median([r["wall"] for r in runs])
                base_total = base_total or total
                line = f"{t:>7} {total:>8.3f}"
                if have_phases:
                    line += "".join(f" {median([r['timings'].get(n) for r in runs]):>13.3f}" for n in PHASES)
                cast = (median([sum(r["timings"].get(n, 0) for n in CAST) for r in runs])
                        if have_phases else total)
                rays = median([r["rays"] for r in runs])
                rate = rays / cast / t if cast > 0 else float("nan")
                line += f" {median([r['peak'] for r in runs]) / 1024:>8.0f} {rate:>12.0f}"
                if peer_wall:
                    line += f" {total / peer_wall:>9.2f}"
                print(line)
            if len(threads) > 1:
                last = median([r["wall"] for r in ours[(k, threads[-1])]])
                print(f"scaling {threads[0]} -> {threads[-1]} threads: {base_total / last:.2f}x (total wall time)")
        if not any(r["timings"] for runs in ours.values() for r in runs):
            print("\n(no run summary found: rays/s/core uses the total wall time)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
