#!/usr/bin/env bash
# tarv's reliability runs in the real kernel (x86_64 guests, 2 CPUs):
#
#   debug-kernel  the sets, lifecycle and flows suites on the debug kernel
#                 (scripts/debug-kernel.sh: lockdep, KASAN, kmemleak, SLUB and
#                 list debugging, panic_on_warn=1), each boot ending with a
#                 kmemleak scan that must find nothing from tarv
#   stress        4 classifiers, 2 /proc readers and conntrack churn for
#                 30 s, exact final state, unload of tarv and conntrack;
#                 on Debian's kernel and on the debug kernel
#   unload        unload with 1,000 filled sets; both kernels (kmemleak on
#                 the debug one)
#   badinput      every class of malformed request with its errno, nothing
#                 changed; both kernels
#   faults        the kernel's fault injection on the debug kernel: each
#                 allocation of the set commands and of the module's start
#                 failing in turn (model-checked results, log and listing;
#                 nothing left after a failed load), flow commands with every
#                 allocation failing, 3,000 random set commands with one
#                 allocation in 7 failing, then unload and kmemleak
#
# Usage: tests/vm/run-reliability.sh [--stress-secs N] [--no-debug]
#   --stress-secs N  stress duration (default 30; e.g. 600 for a long run)
#   --no-debug       Debian's kernel only (no debug kernel build)
# Prints one result line per part and a closing "N passed, M failed" (of the
# parts); exits non-zero when a part failed.  The boots' own lines and logs
# come from tests/vm/run-suites.sh (build/suites/x86_64{,-debug}/logs/).
# The first run builds the debug kernel (cached in $TARV_CACHE/debug-kernel/).
set -uo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)

STRESS_SECS=30 DEBUG=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --stress-secs) STRESS_SECS=${2:?}; shift 2 ;;
    --no-debug) DEBUG=0; shift ;;
    -h|--help) sed -n '2,28p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run-reliability: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ $STRESS_SECS =~ ^[0-9]+$ ]] || { echo "run-reliability: --stress-secs wants whole seconds" >&2; exit 2; }

OUT=$REPO/build/reliability
mkdir -p "$OUT"
now() { date +%s; }
t_start=$(now)

# One run-suites call per kernel; its "PASS|FAIL KERNEL BOOT ..." lines are
# collected in $OUT/boots.
: >"$OUT/boots"
run_kernel() {
  local kind=$1 t0 rc=0
  shift
  t0=$(now)
  TARV_VM_KERNEL=$kind TARV_STRESS_SECS=$STRESS_SECS "$HERE/run-suites.sh" x86_64 "$@" \
    2> >(tee "$OUT/$kind.err" >&2) | tee "$OUT/$kind.out" || rc=$?
  grep -E '^(PASS|FAIL) ' "$OUT/$kind.out" >>"$OUT/boots" || true
  echo "run-reliability: $kind kernel: $(($(now) - t0)) s, run-suites exit $rc" >&2
}

run_kernel debian badinput stress unload
if [[ $DEBUG -eq 1 ]]; then
  run_kernel debug sets lifecycle flows badinput stress unload faults
fi

# A part passes when every boot it names is listed as PASS.
PASSED=0 FAILED=0
part() {
  local name=$1 what=$2 b verdict=PASS missing=() failed=()
  shift 2
  for b in "$@"; do
    if grep -qE "^PASS +${b%%/*} +${b#*/} " "$OUT/boots"; then
      :
    elif grep -qE "^FAIL +${b%%/*} +${b#*/} " "$OUT/boots"; then
      failed+=("$b")
    else
      missing+=("$b")
    fi
  done
  [[ ${#failed[@]} -eq 0 && ${#missing[@]} -eq 0 ]] || verdict=FAIL
  if [[ $verdict == PASS ]]; then PASSED=$((PASSED + 1)); else FAILED=$((FAILED + 1)); fi
  printf '%-4s %-13s %s' "$verdict" "$name" "$what"
  [[ ${#failed[@]} -eq 0 ]] || printf '; failed: %s' "${failed[*]}"
  [[ ${#missing[@]} -eq 0 ]] || printf '; did not run: %s' "${missing[*]}"
  printf '\n'
}

echo
if [[ $DEBUG -eq 1 ]]; then
  part debug-kernel "sets, lifecycle, flows on the debug kernel, kmemleak clean" \
    x86_64-debug/sets x86_64-debug/lifecycle-chrdev x86_64-debug/lifecycle-proc x86_64-debug/flows
  part stress "${STRESS_SECS} s, 4 classifiers, readers, conntrack churn; both kernels" \
    x86_64/stress x86_64-debug/stress
  part unload "1,000 sets at unload; both kernels" x86_64/unload x86_64-debug/unload
  part badinput "malformed requests; both kernels" x86_64/badinput x86_64-debug/badinput
  part faults "failslab and fail_page_alloc: set commands, start, flows, 1-in-7 run; debug kernel" \
    x86_64-debug/faults-sets x86_64-debug/faults-load
else
  part stress "${STRESS_SECS} s, 4 classifiers, readers, conntrack churn; Debian kernel" x86_64/stress
  part unload "1,000 sets at unload; Debian kernel" x86_64/unload
  part badinput "malformed requests; Debian kernel" x86_64/badinput
fi
echo "run-reliability: $(($(now) - t_start)) s"
echo "$PASSED passed, $FAILED failed"
[[ $FAILED -eq 0 ]]
