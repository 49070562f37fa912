#!/usr/bin/env python3
"""The ses and skin kinds on one molecule for several thread counts, with a peer on the same atoms in
the same session: EDTSurf (`-s 3 -f SCALE`, single-threaded) beside ses, CGAL's skin mesher
(build-bench/bench/cgal_skin_volume, shrink 0.45, one subdivision) beside skin.

A run builds the epsilon maps and projects the boundary grid points, saves nothing, and leaves every
auxiliary-grid capacity at its default (sized from the input). Phase times, peak memory, volume and
the approximated rays come from the run's summary (PREFIX.summary.json); the wall time and peak of
each process (ours and the peer's) from /usr/bin/time. Each configuration runs --repeats times and
the table shows medians. Our runs alternate with the peer's: EDTSurf runs before each of our runs,
the much slower CGAL mesher once per round.

  molecule_bench.py [--xyzr FILE] [--pdb FILE] [--kinds ses,skin] [--threads 1,2,4,8] [--scale 2]
                    [--repeats 3] [--tile COPIES] [--no-peer] [--compare-copies] [--save]

--save also builds the status map and saves every map, text and DX, with the boundary points (the
"save" column is then the writing of about 200 MB on mache). --tile builds COPIES tiled copies of
the molecule with tile_molecule.py first (12 copies of mache make 99k atoms, 64 about 530k). --compare-copies also runs the untiled molecule once per kind and
prints the tiled volume against COPIES times it.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from summary_table import SHORT, phases_present, rate_per_core, read_summary  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def data_file(name):
    for folder in ("/work/shared/data", os.path.join(ROOT, "data")):
        path = os.path.join(folder, name)
        if os.path.exists(path):
            return path
    return None


def timed(cmd, cwd):
    """Runs cmd under /usr/bin/time; returns (wall seconds, peak MB, stdout)."""
    proc = subprocess.run(["/usr/bin/time", "-f", "TIME %e %M"] + cmd, cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, errors="replace")
    found = re.findall(r"TIME ([0-9.]+) (\d+)", proc.stderr)
    if proc.returncode != 0:
        sys.stderr.write(f"warning: {' '.join(cmd)} exited with {proc.returncode}\n{proc.stderr[-2000:]}\n")
    wall, peak = (float(found[-1][0]), int(found[-1][1]) / 1024) if found else (float("nan"), 0.0)
    return wall, peak, proc.stdout


SAVE_SETTINGS = {"Build_status_map": "true", "Save_eps_maps": "true", "Save_Status_map": "true",
                 "Save_bgps": "true", "Map_Format": "text,dx"}


def run_ours(binary, kind, xyzr, scale, threads, folder, save=False):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    settings = {"Surface": kind, "Grid_scale": scale, "Number_thread": threads, "Build_epsilon_maps": "true",
                "Project_boundary_grid_points": "true"}
    if save:
        settings.update(SAVE_SETTINGS)
    cmd = [binary, "-i", xyzr, "-o", folder]
    for key, value in settings.items():
        cmd += ["--set", f"{key}={value}"]
    wall, peak, _ = timed(cmd, folder)
    summaries = [f for f in os.listdir(folder) if f.endswith(".summary.json")]
    if not summaries:
        sys.exit(f"no run summary in {folder}: {' '.join(cmd)}")
    run = read_summary(os.path.join(folder, summaries[0]))
    run.update(wall=wall, process_peak_mb=peak)
    return run


def number(pattern, text):
    found = re.findall(pattern, text)
    return float(found[-1]) if found else float("nan")


def run_edtsurf(pdb, scale, folder):
    os.makedirs(folder, exist_ok=True)
    wall, peak, out = timed(["EDTSurf", "-i", pdb, "-o", os.path.join(folder, "edt"), "-s", "3", "-f", str(scale)],
                            folder)
    # Its own "Total time" covers the surface up to the triangulation; the wall time adds the cavity
    # analysis and the writing of its model files.
    return {"own": number(r"Total time ([0-9.]+) seconds", out), "wall": wall, "peak": peak,
            "volume": number(r"Total area [0-9.]+ and volume ([0-9.]+)", out)}


def run_cgal(peer, xyzr, folder):
    os.makedirs(folder, exist_ok=True)
    wall, peak, out = timed([peer, xyzr, "0.45", "1"], folder)
    return {"own": number(r", ([0-9.]+) s$", out.strip()), "wall": wall, "peak": peak,
            "volume": number(r"volume ([0-9.]+) A\^3", out)}


def median(values):
    values = [v for v in values if v is not None and v == v]
    return statistics.median(values) if values else float("nan")


def print_kind(kind, threads, runs, peers, peer_name, repeats):
    first = runs[threads[0]]
    grid = "x".join(str(v) for v in first[0]["grid"])
    print(f"\n## {kind}: grid {grid}, median of {repeats}")
    phases = phases_present([r for t in threads for r in runs[t]])
    head = ["threads"] + [SHORT[p] for p in phases] + ["total s", "wall s", "peak MB", "rays/s/core", "volume A^3",
                                                       "approx. rays", "bgps"]
    if peers:
        head += [f"{peer_name} s", "ratio"]
    print("| " + " | ".join(head) + " |")
    print("|---" * len(head) + "|")
    peer_own = median([p["own"] for p in peers]) if peers else None
    for t in threads:
        rs = runs[t]
        total = median([r["total"] for r in rs])
        cells = [str(t)] + [f"{median([r['timings'].get(p) for r in rs]):.3f}" for p in phases]
        cells += [f"{total:.3f}", f"{median([r['wall'] for r in rs]):.3f}", f"{median([r['peak_mb'] for r in rs]):.0f}",
                  f"{median([rate_per_core(r, t) for r in rs]):.3g}", f"{median([r['volume'] for r in rs]):.1f}",
                  f"{median([r['approximated'] for r in rs]):.0f}", f"{median([r['bgp'] for r in rs]):.0f}"]
        if peers:
            cells += [f"{peer_own:.3f}", f"{total / peer_own:.2f}"]
        print("| " + " | ".join(cells) + " |")
    if peers:
        print(f"{peer_name} (1 thread), median of {len(peers)}: own time {peer_own:.3f} s, wall "
              f"{median([p['wall'] for p in peers]):.3f} s, peak {median([p['peak'] for p in peers]):.0f} MB, "
              f"volume {median([p['volume'] for p in peers]):.1f} A^3; ratio = our total / its own time")
    if len(threads) > 1:
        scaling = median([r["total"] for r in runs[threads[0]]]) / median([r["total"] for r in runs[threads[-1]]])
        print(f"scaling {threads[0]} -> {threads[-1]} threads: {scaling:.2f}x (total)")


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
    p.add_argument("--compare-copies", action="store_true")
    p.add_argument("--save", action="store_true")
    p.add_argument("--binary", default=os.environ.get("VARNELO", os.path.join(ROOT, "build", "varnelo")))
    p.add_argument("--cgal", default=os.environ.get("CGAL_SKIN", os.path.join(ROOT, "build-bench", "bench",
                                                                               "cgal_skin_volume")))
    args = p.parse_args()
    binary = os.path.abspath(args.binary)
    scale = int(args.scale) if args.scale == int(args.scale) else args.scale
    kinds = args.kinds.split(",")
    threads = [int(t) for t in args.threads.split(",")]

    work = tempfile.mkdtemp(prefix="molecule_bench.")
    try:
        xyzr = os.path.abspath(args.xyzr)
        single = xyzr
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
        atoms = sum(1 for line in open(xyzr) if len(line.split()) >= 4)
        peers = {}
        if not args.no_peer:
            if "ses" in kinds and shutil.which("EDTSurf") and os.path.exists(pdb):
                peers["ses"] = ("EDTSurf", lambda: run_edtsurf(pdb, scale, os.path.join(work, "peer")), True)
            if "skin" in kinds and os.access(args.cgal, os.X_OK):
                peers["skin"] = ("CGAL", lambda: run_cgal(args.cgal, xyzr, os.path.join(work, "peer")), False)
        print(f"# {os.path.basename(args.xyzr)}" + (f" x {args.tile}" if args.tile > 1 else "") +
              f": {atoms} atoms, Grid_scale {scale}, epsilon maps + bgp projection, "
              + ("status map, every map saved as text and DX with the bgps, " if args.save else "nothing saved, ") +
              f"default capacities; {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.cpu_count()} cores "
              "(shared machine)")
        ours = {k: {t: [] for t in threads} for k in kinds}
        theirs = {k: [] for k in kinds}
        folder = os.path.join(work, "run")
        for _ in range(args.repeats):
            for k in kinds:
                name, peer, every_run = peers.get(k, (None, None, False))
                if peer and not every_run:
                    theirs[k].append(peer())
                for t in threads:
                    if peer and every_run:
                        theirs[k].append(peer())
                    ours[k][t].append(run_ours(binary, k, xyzr, scale, t, folder, args.save))
        for k in kinds:
            print_kind(k, threads, ours[k], theirs[k], peers.get(k, ("",))[0], args.repeats)
            if args.compare_copies and args.tile > 1:
                one = run_ours(binary, k, single, scale, threads[-1], folder, args.save)
                tiled = median([r["volume"] for r in ours[k][threads[-1]]])
                print(f"volume against {args.tile} x {os.path.basename(single)} ({one['volume']:.1f} A^3 each): "
                      f"{tiled / (args.tile * one['volume']) - 1:+.4%}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
