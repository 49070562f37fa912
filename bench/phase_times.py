#!/usr/bin/env python3
"""Runs varnelo under /usr/bin/time -v and prints how long each console step took.

The program's console is line-buffered and every message starts with a line break, so a message
line reaches us when the next one begins: the time between two arrivals is the duration of the
step the first line announces.

usage: phase_times.py [--label TEXT] -- command [args...]
"""
import subprocess
import sys
import time


def main() -> int:
    args = sys.argv[1:]
    label = ""
    if args[:1] == ["--label"]:
        label, args = args[1], args[2:]
    if args[:1] == ["--"]:
        args = args[1:]
    cmd = ["/usr/bin/time", "-v"] + args
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
    arrivals = []
    buffer = b""
    while True:
        chunk = proc.stdout.read(1 << 16)
        if not chunk:
            break
        now = time.monotonic() - start
        buffer += chunk
        *lines, buffer = buffer.split(b"\n")
        for line in lines:
            arrivals.append((now, line.decode(errors="replace")))
    arrivals.append((time.monotonic() - start, buffer.decode(errors="replace")))
    stderr = proc.stderr.read().decode(errors="replace")
    status = proc.wait()
    total = time.monotonic() - start
    peak_kb = 0
    for line in stderr.splitlines():
        if "Maximum resident set size" in line:
            peak_kb = int(line.split(":")[1])
    print(f"== {label or ' '.join(args)}")
    steps = [(t, text.strip()) for t, text in arrivals if text.strip()]
    for (t, text), (t_next, _) in zip(steps, steps[1:] + [(total, "")]):
        # A line is complete when the next one arrives; show the steps that took measurable time.
        duration = t_next - t
        if duration >= 0.01 or any(k in text for k in ("Grid is", "volume", "Approximated", "Detected")):
            print(f"  {duration:9.3f} s  {text[:90]}")
    print(f"  total {total:.3f} s, peak memory {peak_kb / 1024:.1f} MB, exit status {status}")
    return status


if __name__ == "__main__":
    sys.exit(main())
