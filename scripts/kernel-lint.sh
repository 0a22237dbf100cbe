#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# The module against the kernel's own checks, for every kernel it is built
# for (6.1 x86_64 and mipsel with the test platform, Linux 4.9 mipsel in its
# kova form):
#   - W=1 (the kernel's extra warnings) and sparse on every C file (C=2):
#     any warning fails;
#   - a section mismatch stops the build: run-time code calling start code
#     (tests/lint/section_mismatch.c, appended to a copy of the sources) must
#     fail it under 6.1's modpost and under 4.9's.
# Without a 4.9 tarball (scripts/linux49.sh --tarball) the 4.9 legs are
# skipped, as `make vm-linux49` skips, unless TARV_REQUIRE_LINUX49=1.
# Builds under build/lint/.  Usage: scripts/kernel-lint.sh
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
out=$top/build/lint
fail() { echo "kernel-lint: $*" >&2; exit 1; }

legs=("x86_64" "mipsel")
mismatch_legs=("x86_64")
if why=$("$top/scripts/linux49.sh" --tarball 2>&1 >/dev/null); then
	legs+=("mipsel --kernel linux49")
	mismatch_legs+=("mipsel --kernel linux49")
elif [[ ${TARV_REQUIRE_LINUX49:-0} == 1 ]]; then
	fail "the Linux 4.9 legs are required (TARV_REQUIRE_LINUX49=1): ${why#linux49: }"
else
	echo "kernel-lint: skipped the Linux 4.9 legs: ${why#linux49: }" >&2
fi

for leg in "${legs[@]}"; do
	# shellcheck disable=SC2086 # the leg is the build's arguments
	set -- $leg
	name=$1${3:+-$3}
	echo "kernel-lint: W=1 and sparse, $name" >&2
	"$top/scripts/build-modules.sh" "$@" --lint --out "$out/$name" >/dev/null ||
		fail "$name: tarv does not build cleanly with W=1 and sparse (log: $out/$name/tarv.log)"
done

planted=$out/section-mismatch/src
rm -rf "$planted"
mkdir -p "$planted"
cp -r "$top/module/." "$planted"
cat "$top/tests/lint/section_mismatch.c" >>"$planted/tarv_linux.c"
for leg in "${mismatch_legs[@]}"; do
	# shellcheck disable=SC2086
	set -- $leg
	name=$1${3:+-$3}
	log=$out/section-mismatch/$name.log
	echo "kernel-lint: a planted section mismatch fails the build, $name" >&2
	if "$top/scripts/build-modules.sh" "$@" --src "$planted" --out "$out/section-mismatch/$name" >/dev/null 2>"$log"; then
		fail "$name: a module with a section mismatch was built (log: $log)"
	fi
	grep -q 'Section mismatches detected' "$log" ||
		fail "$name: the build failed, but not at modpost's section check (log: $log)"
done
echo "kernel-lint: ok" >&2
