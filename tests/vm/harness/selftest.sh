#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Proves the VM harness on both arches: a passing and a failing suite, the
# conntrack CLI against the Debian kernel's conntrack, an out-of-tree module
# built against the fetched headers and loaded in the guest, and the detection
# of kernel reports (WARN with and without --allow-warn, an oops, a hang).
# Usage: tests/vm/harness/selftest.sh [x86_64] [mipsel]   (default: both)
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../../.." && pwd)
WORK=$REPO/build/vm/selftest
mkdir -p "$WORK"

ARCHES=("$@")
[[ ${#ARCHES[@]} -gt 0 ]] || ARCHES=(x86_64 mipsel)

RESULTS=()
FAILED=0

now() { date +%s%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) / 1e9 }'; }

# case ARCH NAME EXPECT(pass|fail) LOG-REGEX RUN-VM-ARGS... -- MKINITRAMFS-ARGS...
# Expects run-vm.sh to pass or fail as told, and the log to match LOG-REGEX,
# so that a "fail" case cannot pass by failing for an unrelated reason.
check() {
  local arch=$1 name=$2 expect=$3 want=$4
  shift 4
  local vmargs=() mkargs=()
  while [[ $# -gt 0 && $1 != -- ]]; do vmargs+=("$1"); shift; done
  [[ $# -gt 0 ]] && shift
  mkargs=("$@")
  local img=$WORK/$arch-$name.cpio.gz log=$WORK/$arch-$name.log out=$WORK/$arch-$name.out
  "$HERE/mkinitramfs.sh" --arch "$arch" -o "$img" "${mkargs[@]}" >/dev/null 2>"$WORK/$arch-$name.mk.err" ||
    { cat "$WORK/$arch-$name.mk.err" >&2; RESULTS+=("FAIL  $arch $name: mkinitramfs failed"); FAILED=1; return 0; }
  local rc=0 verdict boot
  "$HERE/run-vm.sh" "$arch" "$img" --kernel "$KERNEL_IMAGE" --log "$log" "${vmargs[@]}" >"$out" 2>&1 || rc=$?
  # run-vm.sh times QEMU from start to exit: that is the boot figure.
  boot=$(sed -n 's/^run-vm: \(PASS\|FAIL\) [a-z0-9_]* in \([0-9.]*\) s.*/\2/p' "$out")
  if [[ $expect == pass && $rc -eq 0 ]] || [[ $expect == fail && $rc -eq 1 ]]; then
    verdict=ok
  else
    verdict="run-vm exited $rc, expected $expect"
  fi
  if [[ $verdict == ok ]] && ! tr -d '\r' <"$log" | grep -qE -- "$want"; then
    verdict="log lacks /$want/"
  fi
  if [[ $verdict == ok ]]; then
    RESULTS+=("ok    $arch $name (expected $expect) boot ${boot:-?} s")
  else
    RESULTS+=("FAIL  $arch $name: $verdict (boot ${boot:-?} s, log $log)")
    FAILED=1
    tail -n 20 "$out" >&2
  fi
}

# A module that warns COUNT times at load: proves that out-of-tree modules
# build against the fetched headers and load, and that WARN is caught.
build_warnmod() {
  local arch=$1
  local dir=$WORK/warnmod-$arch
  rm -rf "$dir"
  mkdir -p "$dir"
  cat >"$dir/tarv_selftest.c" <<'C'
#include <linux/module.h>
#include <linux/init.h>
#include <linux/bug.h>

static int warn_count;
module_param(warn_count, int, 0444);

static int __init selftest_init(void)
{
	int i;

	pr_info("tarv_selftest: loaded\n");
	for (i = 0; i < warn_count; i++)
		WARN(1, "tarv_selftest: warning %d on purpose\n", i);
	return 0;
}

static void __exit selftest_exit(void)
{
	pr_info("tarv_selftest: unloaded\n");
}

module_init(selftest_init);
module_exit(selftest_exit);
MODULE_LICENSE("GPL");
C
  echo 'obj-m := tarv_selftest.o' >"$dir/Kbuild"
  (
    eval "$("$REPO/scripts/kernels.sh" "$arch" 2>/dev/null)"
    make -s -C "$KDIR" M="$dir" ARCH="$ARCH_MAKE" CROSS_COMPILE="$CROSS_COMPILE" modules >"$dir/build.log" 2>&1
  ) || { cat "$dir/build.log" >&2; return 1; }
  echo "$dir/tarv_selftest.ko"
}

# These run in the guest: their $ expand there.
# shellcheck disable=SC2016
CT_SUITE='set -e
conntrack -I -p tcp -s 10.0.0.1 -d 10.0.0.2 --sport 1 --dport 2 --state ESTABLISHED -t 60 -u ASSURED
conntrack -L
conntrack -L 2>/dev/null | grep "src=10.0.0.1 dst=10.0.0.2 sport=1 dport=2" | grep -q ASSURED
conntrack -D -p tcp -s 10.0.0.1 -d 10.0.0.2
test -z "$(conntrack -L 2>/dev/null)"
echo selftest-conntrack-ok'

# Loads the module, checks it is listed and the kernel is tainted O (out of
# tree, 4096), unloads it; also that --append reached the kernel.
# shellcheck disable=SC2016
MOD_SUITE='set -e
grep -q " tarv.selftest=1" /proc/cmdline
insmod /tarv_selftest.ko warn_count=${WARNS:-0}
grep -q "^tarv_selftest " /proc/modules
test $(( $(cat /proc/sys/kernel/tainted) & 4096 )) -ne 0
rmmod tarv_selftest
echo selftest-module-ok'

t_all=$(now)
for arch in "${ARCHES[@]}"; do
  t0=$(now)
  eval "$("$REPO/scripts/kernels.sh" "$arch" 2>/dev/null)"
  RESULTS+=("info  $arch kernel $KRELEASE ($KVERSION) ready in $(secs "$t0" "$(now)") s")
  t0=$(now)
  ko=$(build_warnmod "$arch") || { RESULTS+=("FAIL  $arch: module build failed"); FAILED=1; continue; }
  RESULTS+=("info  $arch out-of-tree module built in $(secs "$t0" "$(now)") s")

  check "$arch" pass pass '^hello$' -- --suite 'echo hello; exit 0'
  check "$arch" fail fail 'TARV-VM-EXIT 3' -- --suite 'echo failing; exit 3'
  check "$arch" conntrack pass 'selftest-conntrack-ok' -- \
    --conntrack --kmod nf_conntrack_netlink --suite "$CT_SUITE"
  check "$arch" module pass 'tarv_selftest: unloaded' --append tarv.selftest=1 -- \
    --file "$ko:/tarv_selftest.ko" --suite "$MOD_SUITE"
  check "$arch" warn-panics fail 'panic_on_warn set' --append tarv.selftest=1 -- \
    --file "$ko:/tarv_selftest.ko" --suite "WARNS=1; $MOD_SUITE"
  check "$arch" warn-allowed pass 'tarv_selftest: warning 0 on purpose' --allow-warn --append tarv.selftest=1 -- \
    --file "$ko:/tarv_selftest.ko" --suite "WARNS=1; $MOD_SUITE"
  check "$arch" two-warns fail 'tarv_selftest: warning 1 on purpose' --allow-warn --append tarv.selftest=1 -- \
    --file "$ko:/tarv_selftest.ko" --suite "WARNS=2; $MOD_SUITE"
  check "$arch" oops fail 'sysrq: Trigger a crash' -- --suite 'echo c >/proc/sysrq-trigger; exit 0'
  check "$arch" timeout fail 'selftest-hang' --timeout 30 -- --suite 'echo selftest-hang; sleep 600'
done

echo
echo "VM harness self-test (total $(secs "$t_all" "$(now)") s):"
printf '  %s\n' "${RESULTS[@]}"
exit "$FAILED"
