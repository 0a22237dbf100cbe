# SPDX-License-Identifier: GPL-2.0
# tarv: top-level entry points.  Everything builds under build/.
#
#   make check    install what is needed, then every test: header and command
#                 numbers (x86_64, mipsel), unit tests of core, library and
#                 tool, the tools cross-built for mipsel, module builds (x86_64,
#                 mipsel, vendor form), DKMS, both VM suites and the e2e suite
#                 of tarv-classify with real clients (x86_64, mipsel), every VM suite on
#                 Linux 4.9 (when a tarball is there), sanitizers, fuzzing,
#                 the reference model, stress and a debug kernel
#   make install  module, tarvctl, libtarv, headers, man pages, licence texts,
#                 API reference (DESTDIR, PREFIX)
#   make doxygen  libtarv's API reference, in build/api/html
#   make demo     the module at work in a real kernel under QEMU
#
# The module directory itself builds the kbuild way: make -C $KDIR M=$PWD/module

ARCHES := x86_64 mipsel

.PHONY: all check deps abi unit tools tools-mipsel modules vendor-check dkms-check install-check doxygen kernel-lint vm vm-linux49 vm-reliability reliability reliability-long bench demo install clean

all: modules

deps:
	scripts/install-deps.sh

unit: deps
	cmake -S . -B build/unit -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARV_TESTS=ON >/dev/null
	cmake --build build/unit -j$$(nproc)
	ctest --test-dir build/unit --output-on-failure -j$$(nproc)

abi: deps
	scripts/abi-check.sh

tools: deps
	cmake -S . -B build/unit -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build/unit -j$$(nproc) --target tarvctl libtarv libtarv_shared

# Static tarvctl and libtarv for the router.
tools-mipsel: deps
	scripts/build-static-tools.sh mipsel >/dev/null
	tools/tarv-classify/cross-build.sh mipsel >/dev/null

modules: deps
	@for arch in $(ARCHES); do scripts/build-modules.sh $$arch || exit 1; done

vendor-check: deps
	scripts/vendor-check.sh

dkms-check: deps
	scripts/dkms-check.sh

# make install into a staging root, and programs built against it.
install-check: deps
	scripts/install-check.sh

# libtarv's API reference from its headers (build/api/html); a warning fails it.
doxygen: deps
	scripts/api-doc.sh build/api

vm: deps
	@for arch in $(ARCHES); do tests/vm/run-suites.sh $$arch || exit 1; done
	@for arch in $(ARCHES); do tests/vm/run-suites.sh $$arch e2e || exit 1; done

# Every VM suite on Linux 4.9 malta, the router's kernel version, built from
# a linux-4.9.337 tarball (scripts/linux49.sh: TARV_LINUX49=FILE, by default
# ../shared/kernels/ beside the checkout).  Without a tarball it is skipped,
# unless TARV_REQUIRE_LINUX49=1 (CI) makes that a failure.  The init suite
# boots what `make install DESTDIR=...` stages, with init/tarv.init.in.
# The e2e suite boots an image of its own (the classifier, clients and
# servers), so the others keep their small one.
# Then every suite again with two CPUs (one TCG thread: see
# tests/vm/linux49/NOTES.md for why and what it costs).  The longest boots
# are named first: boots run side by side where the host has the cores.
vm-linux49: deps
	@if scripts/linux49.sh --tarball >/dev/null 2>&1; then \
		TARV_VM_KERNEL=linux49 tests/vm/run-suites.sh mipsel \
			stress labelflags flows sets lifecycle tarvctl badinput unload init && \
		TARV_VM_KERNEL=linux49 tests/vm/run-suites.sh mipsel e2e && \
		TARV_VM_SMP=2 TARV_VM_KERNEL=linux49 tests/vm/run-suites.sh mipsel \
			labelflags flows stress badinput tarvctl init sets lifecycle unload; \
	elif [ "$${TARV_REQUIRE_LINUX49:-0}" = 1 ]; then \
		scripts/linux49.sh --tarball >/dev/null; \
		echo "tarv: the Linux 4.9 leg is required (TARV_REQUIRE_LINUX49=1)" >&2; exit 1; \
	else \
		echo "tarv: skipped the Linux 4.9 leg: $$(scripts/linux49.sh --tarball 2>&1 | sed 's/^linux49: //')"; \
	fi

# W=1 and sparse clean for every kernel; section mismatches fatal.
kernel-lint: deps
	scripts/kernel-lint.sh

check: deps abi unit reliability tools-mipsel modules kernel-lint vendor-check dkms-check install-check doxygen vm vm-linux49 vm-reliability
	@echo "tarv: all checks passed"

# In real kernels: malformed requests, stress with conntrack churn, unload
# with 1,000 sets, and every suite on a debug kernel (lockdep, KASAN,
# kmemleak, SLUB debugging) built from Debian's linux-source-6.1.
vm-reliability: deps
	tests/vm/run-reliability.sh

# Sanitizers, fuzzing, the differential test against the reference model,
# the concurrency stress test; --long for the long runs.
reliability: deps
	scripts/reliability.sh

reliability-long: deps
	scripts/reliability.sh --long

# Figures and ratios against their limits; not part of check.
bench: deps
	scripts/bench.sh

demo: deps
	demo/run-demo.sh

# DESTDIR, PREFIX, KDIR, ARCH, CROSS_COMPILE: see scripts/install.sh
install:
	scripts/install.sh

clean:
	rm -rf build
