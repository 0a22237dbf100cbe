#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Boots a Debian test kernel with an initramfs from mkinitramfs.sh under QEMU
# (TCG, no network) and judges the run from the serial console log.
#
# Usage: run-vm.sh ARCH INITRAMFS [--append 'ARGS'] [--timeout S] [--log FILE]
#                  [--allow-warn] [--smp N] [--mem SIZE] [--kernel IMAGE]
#                  [--icount SHIFT] [--rtc-vm] [--singlestep] [--mttcg]
#   --allow-warn  the scenario makes the kernel WARN once by design: boot with
#                 panic_on_warn=0 and accept at most one WARNING report.
#   --icount SHIFT  QEMU's -icount shift=SHIFT: the guest clock counts
#                 executed instructions (2^SHIFT ns each), for benchmarks, and
#                 an interrupt comes at the instruction where its timer falls
#                 due (plain TCG takes it only between translation blocks).
#   --rtc-vm      the RTC keeps QEMU's guest clock (-rtc clock=vm).  A malta
#                 kernel measures its counter's rate against the RTC at boot:
#                 under --icount it keeps time by the instructions only so
#                 (with the host's RTC its clock runs some 60-90 times fast),
#                 and it busy-reads the RTC for up to two seconds of guest
#                 clock (2 minutes at shift 0, a second or two at shift 6).
#   --singlestep  QEMU translates one guest instruction a block, so that it
#                 can switch CPUs or take an interrupt between any two.
#   --mttcg       mipsel with more than one CPU: one TCG thread per CPU
#                 instead of one for all (faster; see below).
# Exit 0 only when the suite printed "TARV-VM-EXIT 0" exactly once and the
# log holds no kernel error report; 1 otherwise (2 for usage errors).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../../.." && pwd)

# Lines that mean the kernel found a fault, as extended regular expressions.
# "BUG <cache> (...): Objects remaining" is SLUB's report for a cache destroyed
# with live objects; "invalid opcode" is how x86 reports a BUG_ON.
BAD_PATTERNS=(
  'Oops'
  'BUG:'
  'BUG [^ ]+ \(.*\): '
  'kernel BUG at'
  'invalid opcode:'
  'WARNING:'
  'Kernel panic'
  'Call Trace'
  'general protection fault'
  'Unable to handle kernel'
  'KASAN'
  'UBSAN:'
  'kmemleak: [0-9]+ new suspected memory leak'
  'leak scan: FAIL'
  'list_(add|del) corruption'
)

usage() { awk 'NR > 1 && !/^#/ { exit } /SPDX-License-Identifier/ { next } NR > 1 { sub(/^# ?/, ""); print }' "${BASH_SOURCE[0]}" >&2; exit 2; }

[[ $# -ge 2 ]] || usage
ARCH=$1 INITRD=$2
shift 2
APPEND='' TIMEOUT=300 LOG='' ALLOW_WARN=0 SMP='' MEM='' KERNEL='' ICOUNT='' RTC_VM=0 SINGLESTEP=0 MTTCG=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --append) APPEND=${2?}; shift 2 ;;
    --timeout) TIMEOUT=${2:?}; shift 2 ;;
    --log) LOG=${2:?}; shift 2 ;;
    --allow-warn) ALLOW_WARN=1; shift ;;
    --smp) SMP=${2:?}; shift 2 ;;
    --mem) MEM=${2:?}; shift 2 ;;
    --kernel) KERNEL=${2:?}; shift 2 ;;
    --icount) ICOUNT=${2:?}; shift 2 ;;
    --rtc-vm) RTC_VM=1; shift ;;
    --singlestep) SINGLESTEP=1; shift ;;
    --mttcg) MTTCG=1; shift ;;
    -h|--help) usage ;;
    *) echo "run-vm: unknown argument $1" >&2; usage ;;
  esac
done
[[ -f $INITRD ]] || { echo "run-vm: no initramfs $INITRD" >&2; exit 2; }
[[ $TIMEOUT =~ ^[0-9]+$ ]] || { echo "run-vm: --timeout wants whole seconds" >&2; exit 2; }
[[ -z $ICOUNT || $ICOUNT =~ ^[0-9]+$ ]] || { echo "run-vm: --icount wants a shift, e.g. 0" >&2; exit 2; }

if [[ -z $KERNEL ]]; then
  eval "$("$REPO/scripts/kernels.sh" "$ARCH")"
  KERNEL=$KERNEL_IMAGE
fi

if [[ $ALLOW_WARN -eq 1 ]]; then PANIC_ON_WARN=0; else PANIC_ON_WARN=1; fi
# loglevel=7 sends every kernel message to the console, so warnings and the
# module's own messages land in the log this script judges.
ACCEL=tcg
CMDLINE="console=ttyS0 panic_on_warn=$PANIC_ON_WARN panic=-1 oops=panic slab_nomerge quiet loglevel=7"
case $ARCH in
  x86_64)
    QEMU=(qemu-system-x86_64 -smp "${SMP:-2}" -m "${MEM:-512M}")
    ;;
  mipsel)
    # One CPU by default: two take one TCG thread (below) and run several
    # times slower.
    # The vmlinuz is an ELF that QEMU's malta loader takes directly.
    # Debian's malta kernel has no HIGHMEM, so it uses 256 MiB whatever -m says.
    QEMU=(qemu-system-mipsel -M malta -cpu 34Kf -smp "${SMP:-1}" -m "${MEM:-256M}")
    if [[ ${SMP:-1} -gt 1 ]]; then
      # One TCG thread runs both CPUs in turn: multi-threaded TCG runs the
      # suites faster but finished 0 of 3 labelflags boots in 540 s, and
      # -icount hangs the second CPU's bring-up.  A CPU spinning for the
      # other (an IPI waited for) then waits out a 100 ms round-robin
      # slice, and RCU reports self-detected stalls with stack dumps, which
      # are no faults here.  nocountsync (the 4.9 test kernel's; other
      # kernels pass it to init) keeps the boot from rewriting the CPUs'
      # Counts: one slice apart, they made the clock leap by whole turns of
      # Count (25.8 s).
      # See tests/vm/linux49/NOTES.md.
      if [[ $MTTCG -eq 1 ]]; then ACCEL=tcg,thread=multi; else ACCEL=tcg,thread=single; fi
      CMDLINE+=" rcupdate.rcu_cpu_stall_suppress=1 nocountsync"
    fi
    ;;
  *) echo "run-vm: ARCH must be x86_64 or mipsel" >&2; exit 2 ;;
esac
[[ -n $APPEND ]] && CMDLINE+=" $APPEND"
[[ -z $ICOUNT ]] || QEMU+=(-icount "shift=$ICOUNT")
[[ $RTC_VM -eq 0 ]] || QEMU+=(-rtc clock=vm)
[[ $SINGLESTEP -eq 0 ]] || QEMU+=(-singlestep)

if [[ -z $LOG ]]; then
  mkdir -p "$REPO/build/vm/logs"
  LOG=$(mktemp "$REPO/build/vm/logs/$ARCH-$(date +%Y%m%d-%H%M%S)-XXXX.log")
fi
mkdir -p "$(dirname "$LOG")"
: >"$LOG"

# -accel tcg: /dev/kvm exists here but does not boot kernels usefully.
# -no-reboot: panic=-1 reboots at once, which then ends QEMU.
QEMU+=(-accel "$ACCEL" -nodefaults -no-user-config -display none -monitor none
       -nic none -no-reboot
       -chardev "stdio,id=con,signal=off,logfile=$LOG"
       -serial chardev:con
       -kernel "$KERNEL" -initrd "$INITRD" -append "$CMDLINE")

echo "run-vm: $ARCH: ${QEMU[*]}" >&2
start=$(date +%s%N)
qrc=0
# stdin from /dev/null: QEMU must not take over a terminal; -k: SIGKILL if
# SIGTERM does not end it.
timeout -k 10 "$TIMEOUT" "${QEMU[@]}" </dev/null || qrc=$?
end=$(date +%s%N)
secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", (b - a) / 1e9 }')

fail=()
if [[ $qrc -eq 124 || $qrc -eq 137 ]]; then
  fail+=("timed out after ${TIMEOUT} s")
elif [[ $qrc -ne 0 ]]; then
  fail+=("qemu exited with $qrc")
fi

# The serial log has CRLF line ends.
clean=$(tr -d '\r' <"$LOG")
mapfile -t exits < <(grep -oE 'TARV-VM-EXIT [0-9]+' <<<"$clean" || true)
if [[ ${#exits[@]} -eq 0 ]]; then
  fail+=("no TARV-VM-EXIT line (the guest died or never ran the suite)")
  suite_rc=none
elif [[ ${#exits[@]} -gt 1 ]]; then
  fail+=("${#exits[@]} TARV-VM-EXIT lines")
  suite_rc=ambiguous
else
  suite_rc=${exits[0]#TARV-VM-EXIT }
  [[ $suite_rc == 0 ]] || fail+=("suite exited with $suite_rc")
fi

warns=$(grep -cE 'WARNING:' <<<"$clean" || true)
for pat in "${BAD_PATTERNS[@]}"; do
  n=$(grep -cE -- "$pat" <<<"$clean" || true)
  # One expected WARNING comes with one stack dump.
  if [[ $ALLOW_WARN -eq 1 && $warns -le 1 ]] && [[ $pat == 'WARNING:' || $pat == 'Call Trace' ]] && [[ $n -le 1 ]]; then
    continue
  fi
  if [[ $n -gt 0 ]]; then
    fail+=("kernel report '$pat' x$n: $(grep -m1 -E -- "$pat" <<<"$clean")")
  fi
done

if [[ ${#fail[@]} -eq 0 ]]; then
  echo "run-vm: PASS $ARCH in ${secs} s (suite rc $suite_rc, log $LOG)" >&2
  exit 0
fi
echo "run-vm: FAIL $ARCH in ${secs} s (log $LOG):" >&2
printf 'run-vm:   %s\n' "${fail[@]}" >&2
exit 1
