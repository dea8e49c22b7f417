#!/usr/bin/env bash
# Builds every libFuzzer target with clang (ASan + UBSan, the whole library
# instrumented for coverage) and runs each one for SECONDS (default 20) over
# a copy of its corpus; fails if any of them finds a crash, a leak or a hang.
#   Usage: scripts/fuzz.sh [SECONDS]
# One rule for every target: the executable fuzz_<name> (fuzz/CMakeLists.txt)
# starts from fuzz/corpus/<name>. New inputs it finds stay in build/fuzz/work;
# crashing inputs are written to build/fuzz/crashes.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
bash scripts/install-deps.sh
build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUOR_BUILD_FUZZ=ON -DQUOR_BUILD_TESTS=OFF -DQUOR_BUILD_BENCH=OFF -DQUOR_SANITIZE="address;undefined" \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$build" --target quor_fuzz_all

mkdir -p "$build/work" "$build/crashes"
failed=()
for exe in "$build"/fuzz/fuzz_*; do
  [ -x "$exe" ] || continue
  target=$(basename "$exe")
  name=${target#fuzz_}
  corpus=fuzz/corpus/$name
  if [ ! -d "$corpus" ]; then
    echo "fuzz: $target has no corpus $corpus" >&2
    failed+=("$target")
    continue
  fi
  work="$build/work/$name"
  mkdir -p "$work"
  echo "fuzz: $target for $seconds s"
  # The first directory takes new inputs; the saved corpus is only read.
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$exe" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/crashes/$name-" "$work" "$corpus" >"$build/$name.log" 2>&1; then
    tail -n 60 "$build/$name.log" >&2
    failed+=("$target")
  else
    grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$build/$name.log" | sed "s/^/fuzz: $name /"
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: FAILED: ${failed[*]} (inputs in $build/crashes)" >&2
  exit 1
fi
echo "fuzz: every target ran $seconds s without a crash"
