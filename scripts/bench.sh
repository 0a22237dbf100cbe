#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# make bench: every benchmark figure of tarv, each beside its limit.
#  1. user space: the core on the sim's lean mode (tests/bench/), optimised,
#     Google Benchmark, medians of repetitions, ratios against the targets;
#  2. a real kernel (tests/vm/bench/): one boot per guest and clock, x86_64
#     and mipsel, each under QEMU TCG (times) and under -icount shift=0
#     (instruction counts); and the flow listing with 100,000 entries, a boot
#     of its own beside each (tests/vm/bench/run-flows-bench.sh).
# Figures are printed, never asserted: the exit code says only whether the
# runs themselves worked.
#
#   scripts/bench.sh [--user-only | --vm-only] [--reps N]
#   TARV_BENCH_CORE_DIR=DIR scripts/bench.sh --user-only   measures another copy of module/
#   TARV_BENCH_CPU=N                                      the CPU the user-space run is pinned to
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
user=1 vm=1 reps=5
while [[ $# -gt 0 ]]; do
	case $1 in
	--user-only) vm=0; shift ;;
	--vm-only) user=0; shift ;;
	--reps) reps=${2:?}; shift 2 ;;
	*) echo "bench: unknown argument $1" >&2; exit 2 ;;
	esac
done

machine() {
	echo "host: $(nproc) cpu(s), $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)," \
		"$(awk '/MemTotal/ { print int($2 / 1048576) " GiB" }' /proc/meminfo), load $(cut -d' ' -f1-3 /proc/loadavg)"
}

if [[ $user -eq 1 ]]; then
	echo "== user-space benchmarks ($(machine))"
	build=$top/build/bench
	cmake_args=(-S "$top/tests/bench" -B "$build" -DCMAKE_BUILD_TYPE=Release)
	[[ -n ${TARV_BENCH_CORE_DIR:-} ]] && cmake_args+=(-DTARV_BENCH_CORE_DIR="$TARV_BENCH_CORE_DIR")
	cmake "${cmake_args[@]}" >/dev/null
	cmake --build "$build" -j"$(nproc)" >/dev/null
	# One CPU (TARV_BENCH_CPU, default the last): no migration between the
	# two sides of a ratio.  The details of every run go to a file; the
	# summary to the terminal.
	cpu=${TARV_BENCH_CPU:-$(($(nproc) - 1))}
	pin=()
	command -v taskset >/dev/null && pin=(taskset -c "$cpu")
	# As root, at the lowest real-time priority as well: a busy host's other
	# tasks then cannot preempt a measurement (the kernel's real-time
	# throttling still leaves them 5% of that CPU).
	[[ $EUID -eq 0 ]] && command -v chrt >/dev/null && pin=(chrt -f 1 "${pin[@]}")
	"${pin[@]}" "$build/tarv_bench" --benchmark_repetitions="$reps" --benchmark_min_time=0.2 \
		--benchmark_report_aggregates_only=true --benchmark_color=false \
		>"$build/bench.log" 2>&1 || { cat "$build/bench.log"; exit 1; }
	sed -n '/^== tarv user-space figures/,$p' "$build/bench.log"
	echo "(every run: $build/bench.log)"
fi

if [[ $vm -eq 1 ]]; then
	mkdir -p "$top/build/bench"
	failed=0
	for run in "x86_64 TCG" "x86_64 icount" "mipsel TCG" "mipsel icount"; do
		read -r arch clock <<<"$run"
		opts=(--arch "$arch")
		what="$arch guest under QEMU TCG, times"
		if [[ $clock == icount ]]; then
			opts+=(--icount)
			what="$arch guest under QEMU -icount shift=0, instructions"
		fi
		echo
		echo "== kernel benchmarks, $what ($(machine))"
		err=$top/build/bench/vm-$arch-$clock.stderr
		"$top/tests/vm/bench/run-vm-bench.sh" "${opts[@]}" -r "$((reps < 3 ? 3 : reps))" 2>"$err" ||
			{ tail -40 "$err"; failed=1; }
		# The flow listing with 100,000 entries, a boot of its own.
		"$top/tests/vm/bench/run-flows-bench.sh" "${opts[@]}" -n 100000 -r "$((reps < 3 ? 3 : reps))" \
			2>"$err.flows" || { tail -40 "$err.flows"; failed=1; }
	done
	exit $failed
fi
