#!/usr/bin/env python3
"""Runs varnelo under /usr/bin/time -v and prints how long each console step took.

The program's console is line-buffered, every message starts with a line break and the program
flushes after each step's "ok!", so the last text of a line arrives when its step ends: the time
between that and the end of the previous line is the duration of the step the line announces.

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
    grown = 0.0  # when the unfinished line last received text
    while True:
        chunk = proc.stdout.read(1 << 16)
        if not chunk:
            break
        now = time.monotonic() - start
        *lines, rest = chunk.split(b"\n")
        for line in lines:
            if line:
                grown = now
            arrivals.append((grown, (buffer + line).decode(errors="replace")))
            buffer = b""
        buffer += rest
        if rest:
            grown = now
    arrivals.append((grown, buffer.decode(errors="replace")))
    stderr = proc.stderr.read().decode(errors="replace")
    status = proc.wait()
    total = time.monotonic() - start
    peak_kb = 0
    for line in stderr.splitlines():
        if "Maximum resident set size" in line:
            peak_kb = int(line.split(":")[1])
    print(f"== {label or ' '.join(args)}")
    steps = [(t, text.strip()) for t, text in arrivals if text.strip()]
    previous = 0.0
    for t, text in steps:
        # A message line is flushed when the next message begins, so its arrival marks the end of
        # the step it announces; that step began when the previous line arrived.
        duration, previous = t - previous, t
        if duration >= 0.01 or any(k in text for k in ("Grid is", "volume", "Approximated", "Detected")):
            print(f"  {duration:9.3f} s  {text[:90]}")
    print(f"  total {total:.3f} s, peak memory {peak_kb / 1024:.1f} MB, exit status {status}")
    return status


if __name__ == "__main__":
    sys.exit(main())
