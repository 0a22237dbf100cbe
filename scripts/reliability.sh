#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Reliability checks of the tarv core on the simulated kernel, in one run:
#
#   1. the unit tests under AddressSanitizer + UndefinedBehaviorSanitizer
#      (top-level project configured into build/asan, ctest there);
#   2. the libFuzzer target over the ioctl entry (clang-14, ASan + UBSan):
#      the seed corpus replayed, then a bounded fuzzing run;
#   3. the differential test against the reference model (ASan + UBSan);
#   4. the concurrency stress test under ThreadSanitizer.
#
# Usage: scripts/reliability.sh [--long]
#
#   default   bounded for CI: fuzzing 60 s, 100,000 differential steps,
#             3,000 iterations per stress thread (about 5 minutes on 2 cores)
#   --long    at least 10 million fuzz executions on every core, a million
#             differential steps, 20,000 iterations per stress thread
#
# Knobs (environment): FUZZ_SECONDS, FUZZ_RUNS (long mode), FUZZ_JOBS,
# DIFF_STEPS, DIFF_SEED, STRESS_ITERATIONS, JOBS (build parallelism).
#
# Each part prints one summary line; the run ends with "N passed, M failed"
# and exits non-zero when anything failed.  Logs are under build/reliability/.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=$ROOT/build/reliability
LONG=0
[[ ${1:-} == --long ]] && LONG=1
if [[ $# -gt 0 && ${1:-} != --long ]]; then
  echo "usage: $0 [--long]" >&2
  exit 2
fi

NPROC=$(nproc)
JOBS=${JOBS:-$NPROC}
if [[ $LONG -eq 1 ]]; then
  FUZZ_RUNS=${FUZZ_RUNS:-10000000}
  FUZZ_JOBS=${FUZZ_JOBS:-$NPROC}
  DIFF_STEPS=${DIFF_STEPS:-1000000}
  STRESS_ITERATIONS=${STRESS_ITERATIONS:-20000}
else
  FUZZ_SECONDS=${FUZZ_SECONDS:-60}
  FUZZ_JOBS=${FUZZ_JOBS:-$(( NPROC < 2 ? 1 : 2 ))}
  DIFF_STEPS=${DIFF_STEPS:-100000}
  STRESS_ITERATIONS=${STRESS_ITERATIONS:-3000}
fi
DIFF_SEED=${DIFF_SEED:-$(( LONG ? 1000001 : 1 ))}

mkdir -p "$OUT/logs"
LOGS=$OUT/logs
PASSED=0
FAILED=0
SUMMARY=()

pass() { PASSED=$((PASSED + 1)); SUMMARY+=("PASS  $1"); echo "== PASS  $1"; }
fail() { FAILED=$((FAILED + 1)); SUMMARY+=("FAIL  $1"); echo "== FAIL  $1"; }

configure() {  # dir, cmake args...
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" > "$dir.configure.log" 2>&1
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:malloc_context_size=10:max_malloc_fill_size=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# ---------------------------------------------------------------------------
# 1. Unit tests under ASan + UBSan
# ---------------------------------------------------------------------------
t0=$SECONDS
if cmake -S "$ROOT" -B "$ROOT/build/asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     -DTARV_SANITIZE=address,undefined > "$LOGS/asan-configure.log" 2>&1 &&
   cmake --build "$ROOT/build/asan" -j"$JOBS" > "$LOGS/asan-build.log" 2>&1; then
  if ctest --test-dir "$ROOT/build/asan" --output-on-failure -j"$JOBS" > "$LOGS/asan-ctest.log" 2>&1; then
    pass "unit tests under ASan+UBSan: $(grep -Eo '[0-9]+% tests passed.*' "$LOGS/asan-ctest.log" | head -1) ($((SECONDS - t0)) s)"
  else
    fail "unit tests under ASan+UBSan: $(grep -Eo '[0-9]+% tests passed.*' "$LOGS/asan-ctest.log" | head -1); see $LOGS/asan-ctest.log"
  fi
else
  fail "unit tests under ASan+UBSan: build failed; see $LOGS/asan-build.log"
fi

# ---------------------------------------------------------------------------
# 2. Fuzzing (clang-14, libFuzzer, ASan + UBSan)
# ---------------------------------------------------------------------------
t0=$SECONDS
FUZZ_BUILD=$OUT/fuzz
FUZZ_OK=0
if command -v clang++-14 > /dev/null &&
   configure "$FUZZ_BUILD" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
     -DTARV_SANITIZE=address,undefined &&
   cmake --build "$FUZZ_BUILD" -j"$JOBS" --target tarv_fuzz_ioctl tarv_fuzz_replay tarv_model_diff \
     > "$LOGS/fuzz-build.log" 2>&1; then
  FUZZ_OK=1
else
  fail "fuzzing: clang-14 build failed (needs clang-14 and libclang-rt-14-dev); see $LOGS/fuzz-build.log"
fi

FUZZER=$(find "$FUZZ_BUILD" -name tarv_fuzz_ioctl -type f -perm -u+x 2>/dev/null | head -1)
REPLAY=$(find "$FUZZ_BUILD" -name tarv_fuzz_replay -type f -perm -u+x 2>/dev/null | head -1)
DIFF=$(find "$FUZZ_BUILD" -name tarv_model_diff -type f -perm -u+x 2>/dev/null | head -1)

if [[ $FUZZ_OK -eq 1 ]]; then
  if "$REPLAY" "$ROOT/tests/fuzz/corpus" > "$LOGS/fuzz-replay.log" 2>&1; then
    pass "fuzz seed corpus replay under ASan+UBSan: $(tail -1 "$LOGS/fuzz-replay.log")"
  else
    fail "fuzz seed corpus replay: see $LOGS/fuzz-replay.log"
  fi

  # The working corpus grows across runs on one machine; the seeds are read only.
  WORK=$OUT/fuzz-run
  rm -rf "$WORK/logs" && mkdir -p "$WORK/corpus" "$WORK/artifacts" "$WORK/logs"
  FUZZ_ARGS=(-max_len=2048 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
             -artifact_prefix="$WORK/artifacts/" "$WORK/corpus" "$ROOT/tests/fuzz/corpus")
  if [[ $LONG -eq 1 ]]; then
    PER_JOB=$(( (FUZZ_RUNS + FUZZ_JOBS - 1) / FUZZ_JOBS ))
    LIMIT=(-runs="$PER_JOB")
  else
    LIMIT=(-max_total_time="$FUZZ_SECONDS")
  fi
  (cd "$WORK/logs" && "$FUZZER" -jobs="$FUZZ_JOBS" -workers="$FUZZ_JOBS" "${LIMIT[@]}" "${FUZZ_ARGS[@]}" \
     > "$WORK/logs/driver.log" 2>&1)
  rc=$?
  execs=0; cov=0; crashes=0
  for l in "$WORK"/logs/fuzz-*.log; do
    [[ -f $l ]] || continue
    n=$(grep -Eo '^Done [0-9]+ runs' "$l" | tail -1 | grep -Eo '[0-9]+')
    execs=$(( execs + ${n:-0} ))
    c=$(grep -Eo 'cov: [0-9]+' "$l" | tail -1 | grep -Eo '[0-9]+')
    [[ ${c:-0} -gt $cov ]] && cov=${c:-0}
    grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|tarv fuzz:|sim fault:' "$l" && crashes=$((crashes + 1))
  done
  artifacts=$(find "$WORK/artifacts" -type f | wc -l)
  desc="$execs executions in $((SECONDS - t0)) s on $FUZZ_JOBS jobs, coverage $cov edges, corpus $(ls "$WORK/corpus" | wc -l) inputs"
  if [[ $rc -eq 0 && $crashes -eq 0 && $artifacts -eq 0 ]]; then
    pass "fuzzing (libFuzzer, ASan+UBSan, model oracle, leak check per input): $desc, no crash, leak or sanitizer report"
  else
    fail "fuzzing: $desc; $crashes job(s) reported a failure, artifacts in $WORK/artifacts (reproduce: $FUZZER FILE); logs in $WORK/logs"
  fi
fi

# ---------------------------------------------------------------------------
# 3. Differential test against the reference model (ASan + UBSan)
# ---------------------------------------------------------------------------
t0=$SECONDS
if [[ -z $DIFF ]]; then
  # Without clang, the differential test runs from a gcc ASan tree.
  configure "$OUT/asan-gcc" -DTARV_SANITIZE=address,undefined &&
    cmake --build "$OUT/asan-gcc" -j"$JOBS" --target tarv_model_diff > "$LOGS/diff-build.log" 2>&1
  DIFF=$(find "$OUT/asan-gcc" -name tarv_model_diff -type f -perm -u+x 2>/dev/null | head -1)
fi
if [[ -n $DIFF ]] && "$DIFF" --steps "$DIFF_STEPS" --segment 2000 --seed "$DIFF_SEED" > "$LOGS/diff.log" 2>&1; then
  pass "$(tail -1 "$LOGS/diff.log")"
else
  fail "differential: $(head -1 "$LOGS/diff.log" 2>/dev/null); the seed and the shortest failing sequence are in $LOGS/diff.log"
fi

# ---------------------------------------------------------------------------
# 4. Concurrency stress under ThreadSanitizer
# ---------------------------------------------------------------------------
t0=$SECONDS
if configure "$OUT/tsan" -DTARV_SANITIZE=thread &&
   cmake --build "$OUT/tsan" -j"$JOBS" --target tarv_stress > "$LOGS/tsan-build.log" 2>&1; then
  STRESS=$(find "$OUT/tsan" -name tarv_stress -type f -perm -u+x | head -1)
  if TSAN_OPTIONS="halt_on_error=1 exitcode=66 history_size=4" \
       "$STRESS" --iterations "$STRESS_ITERATIONS" --seconds 240 > "$LOGS/stress.log" 2>&1; then
    pass "ThreadSanitizer $(tail -1 "$LOGS/stress.log")"
  else
    fail "stress under ThreadSanitizer: $(grep -m1 -E 'WARNING: ThreadSanitizer|stress: FAILED' "$LOGS/stress.log"); see $LOGS/stress.log"
  fi
else
  fail "stress under ThreadSanitizer: build failed; see $LOGS/tsan-build.log"
fi

echo
echo "reliability summary:"
for s in "${SUMMARY[@]}"; do echo "  $s"; done
echo "$PASSED passed, $FAILED failed"
[[ $FAILED -eq 0 ]]
