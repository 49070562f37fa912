#!/usr/bin/env python3
"""Tiles a molecule on a cubic lattice of copies with a gap between their boxes:
tile_molecule.py in.xyzr copies out.xyzr [gap=20]  (in.pdb -> out.pdb works the same way)."""
import math
import sys


def read(path):
    lines = open(path).read().splitlines()
    if path.endswith(".pdb"):
        atoms = [l for l in lines if l.startswith(("ATOM", "HETATM"))]
        coords = [(float(l[30:38]), float(l[38:46]), float(l[46:54])) for l in atoms]
        return atoms, coords
    atoms = [l.split() for l in lines if len(l.split()) >= 4]
    return atoms, [tuple(float(v) for v in a[:3]) for a in atoms]


def main():
    src, copies, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    gap = float(sys.argv[4]) if len(sys.argv) > 4 else 20.0
    atoms, coords = read(src)
    lo = [min(c[d] for c in coords) for d in range(3)]
    hi = [max(c[d] for c in coords) for d in range(3)]
    step = [hi[d] - lo[d] + gap for d in range(3)]
    side = math.ceil(copies ** (1 / 3))
    n = 0
    with open(out, "w") as f:
        for i in range(side):
            for j in range(side):
                for k in range(side):
                    if n == copies:
                        break
                    shift = (i * step[0], j * step[1], k * step[2])
                    for atom, c in zip(atoms, coords):
                        x, y, z = (c[d] + shift[d] for d in range(3))
                        if src.endswith(".pdb"):
                            f.write(f"{atom[:30]}{x:8.3f}{y:8.3f}{z:8.3f}{atom[54:]}\n")
                        else:
                            f.write(f"{x:.3f} {y:.3f} {z:.3f} {atom[3]}\n")
                    n += 1


if __name__ == "__main__":
    main()
