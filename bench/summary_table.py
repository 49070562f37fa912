#!/usr/bin/env python3
"""Reads varnelo's run summaries (PREFIX.summary.json) and prints their phase times as a table.

  summary_table.py [--threads N] FILE.summary.json...
      one row per file: phases, total, peak memory, rays/s/core (the panels' rays over their time and
      the N threads the run used, default 1)

The benchmark runners import `read_summary` and `rays_cast` from here, so every table in bench/
takes its numbers from the same place: the program's own phase timer and peak-memory reading,
never the console text.
"""
import json
import sys

# The phases in the order a run passes through them; a run shows only those it recorded.
PHASES = ["setup", "build_surface", "grid_maps", "ray_index", "panel_0", "panel_1", "panel_2", "bgp_detection",
          "projection", "cavities", "idebmap", "save_maps", "triangulation", "marching_cubes"]
CAST = ("panel_0", "panel_1", "panel_2")
SHORT = {"setup": "setup", "build_surface": "build", "grid_maps": "maps", "ray_index": "index", "panel_0": "panel0",
         "panel_1": "panel1", "panel_2": "panel2", "bgp_detection": "bgp", "projection": "project",
         "cavities": "cavities", "idebmap": "idebmap", "save_maps": "save", "triangulation": "triang",
         "marching_cubes": "mcubes"}


def read_summary(path):
    with open(path) as f:
        summary = json.load(f)
    timings = {k: float(v) for k, v in (summary.get("timings") or {}).items()}
    return {"timings": timings, "total": timings.get("total", float("nan")),
            "peak_mb": float(summary.get("peak_memory_mb", 0)), "volume": summary.get("volume"),
            "grid": (summary.get("grid") or {}).get("n", [0, 0, 0]), "bgp": summary.get("bgp_count", 0),
            "approximated": summary.get("approximated_rays", 0), "rays": rays_cast(summary)}


def rays_cast(summary):
    """Rays cast by the three panels. The summary carries no ray count of its own, so this is the
    number of grid lines: a panel casts one ray per line of the grid plane across its axis."""
    if "rays_cast" in summary:
        return int(summary["rays_cast"])
    nx, ny, nz = ((summary.get("grid") or {}).get("n") or [0, 0, 0])[:3]
    return nx * ny + ny * nz + nz * nx


def cast_seconds(run):
    return sum(run["timings"].get(p, 0.0) for p in CAST)


def rate_per_core(run, threads):
    seconds = cast_seconds(run)
    return run["rays"] / seconds / threads if seconds > 0 else float("nan")


def phases_present(runs):
    return [p for p in PHASES if any(p in r["timings"] for r in runs)]


def main(args):
    threads = 1
    if args[:1] == ["--threads"]:
        threads, args = int(args[1]), args[2:]
    paths = args
    if not paths:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    runs = [read_summary(p) for p in paths]
    phases = phases_present(runs)
    print("| run | grid | " + " | ".join(SHORT[p] for p in phases) + f" | total s | peak MB | rays/s/core ({threads} threads) |")
    print("|---" * (len(phases) + 5) + "|")
    for path, run in zip(paths, runs):
        cells = [f"{run['timings'][p]:.3f}" if p in run["timings"] else "" for p in phases]
        grid = "x".join(str(v) for v in run["grid"])
        print(f"| {path} | {grid} | " + " | ".join(cells) +
              f" | {run['total']:.3f} | {run['peak_mb']:.0f} | {rate_per_core(run, threads):.3g} |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
