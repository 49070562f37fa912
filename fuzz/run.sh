#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# each for the given number of seconds on a copy of its seed corpus: fuzz/run.sh [seconds] [target...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-30}"
shift || true
build="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Asan -DVARNELO_FUZZ=ON -DVARNELO_TESTS=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$root"/fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
# Only the targets that run (not the program, which no fuzzer needs).
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >/dev/null
status=0
for target in "${targets[@]}"; do
  name="${target#fuzz_}"
  work="$(mktemp -d)"
  [ -d "$root/tests/fuzz/corpus/$name" ] && cp -r "$root/tests/fuzz/corpus/$name/." "$work/"
  mkdir -p "$root/fuzz-out/$name"
  echo "== $target for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1 "$build/fuzz/$target" "$work" -max_total_time="$seconds" -timeout=5 \
      -rss_limit_mb=2048 -max_len=65536 -artifact_prefix="$root/fuzz-out/$name/" -print_final_stats=1 \
      2>"$root/fuzz-out/$name/log.txt"; then
    echo "   FAILED: see fuzz-out/$name/ (log.txt and the crash input)"
    tail -30 "$root/fuzz-out/$name/log.txt"
    status=1
  else
    grep -E 'stat::number_of_executed_units|cov:' "$root/fuzz-out/$name/log.txt" | tail -2
  fi
  rm -rf "$work"
done
exit $status
