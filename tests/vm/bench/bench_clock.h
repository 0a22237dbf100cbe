/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The guest-side clock of the VM benchmarks: seconds, medians, and a loop
 * of known length, which turns guest clock into instructions under QEMU's
 * -icount (shift=0: one instruction is one nanosecond) and gives the
 * emulation's speed on a plain TCG boot.
 */
#ifndef TARV_BENCH_CLOCK_H
#define TARV_BENCH_CLOCK_H

#include <stdlib.h>
#include <time.h>

static inline double now_s(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

static inline int cmp_double(const void *a, const void *b)
{
	const double x = *(const double *)a, y = *(const double *)b;

	return x < y ? -1 : x > y;
}

static inline double median(double *v, unsigned n)
{
	qsort(v, n, sizeof(*v), cmp_double);
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/* A loop whose instruction count is known: SPIN_INSNS a turn. */
#if defined(__x86_64__)
#define SPIN_INSNS 2
static inline void spin(unsigned long n)
{
	__asm__ volatile("1: dec %0\n\tjnz 1b" : "+r"(n) : : "cc");
}
#elif defined(__mips__)
#define SPIN_INSNS 3
static inline void spin(unsigned long n)
{
	__asm__ volatile(".set push\n\t.set noreorder\n"
			 "1:\taddiu %0, %0, -1\n\tbnez %0, 1b\n\tnop\n\t.set pop"
			 : "+r"(n));
}
#else
#error "no calibration loop for this architecture"
#endif

/*
 * The fastest of seven runs of turns loop turns, in seconds: a timer tick
 * that lands in one adds its instructions.
 */
static inline double spin_best(unsigned long turns)
{
	double best = 1e9;

	for (int k = 0; k < 7; k++) {
		const double t0 = now_s();

		spin(turns);
		const double t = now_s() - t0;
		if (t < best)
			best = t;
	}
	return best;
}

#endif
