#!/usr/bin/env bash
# Builds and runs tarv's in-guest suites under QEMU for one architecture.
#
# Usage: tests/vm/run-suites.sh x86_64|mipsel [SUITE...]
#   suites: sets lifecycle flows labelflags tarvctl (default: these five)
#           badinput stress unload (the reliability suites, by name only)
#
# Builds the modules for the arch (tarv_testplat, tarv against it,
# tarv_blocker) and the static guest programs, makes one initramfs with the
# harness and boots it once per suite, or once per scenario where the boot
# must differ (lifecycle: one boot allows the kernel's warning on a duplicate
# /proc entry).  Prints one result line per boot with the guest's
# "N passed, M failed"; exits non-zero if any boot failed.
# Everything goes to build/suites/ARCH/; boot logs to build/suites/ARCH/logs/.
# TARV_MODULE_SRC=DIR builds tarv from DIR instead of module/ (to see that the
# suites catch a fault planted in a copy); TARV_SUITES_OUT=DIR moves the output.
# TARV_VM_KERNEL=debug (x86_64 only) boots the debug kernel of
# scripts/debug-kernel.sh instead (lockdep, KASAN, kmemleak, SLUB and list
# debugging, conntrack built in): modules are built against its tree, every
# boot ends with a kmemleak scan (suites/leakcheck.sh), and the output goes to
# build/suites/x86_64-debug/.  TARV_STRESS_SECS=N runs the stress suite for N
# seconds (default 30).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)

usage() { sed -n '4,5p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2; }
[[ $# -ge 1 ]] || usage
ARCH=$1
shift
case $ARCH in x86_64|mipsel) ;; *) usage ;; esac
SUITES=("$@")
[[ ${#SUITES[@]} -gt 0 ]] || SUITES=(sets lifecycle flows labelflags tarvctl)

# Boots of each suite: NAME[:allow-warn]
BOOTS=()
for s in "${SUITES[@]}"; do
  case $s in
    lifecycle) BOOTS+=(lifecycle-chrdev lifecycle-proc:allow-warn) ;;
    sets|flows|labelflags|tarvctl|badinput|stress|unload) BOOTS+=("$s") ;;
    *) echo "run-suites: unknown suite $s (sets, lifecycle, flows, labelflags, tarvctl, badinput, stress, unload)" >&2; exit 2 ;;
  esac
done

KERNEL_KIND=${TARV_VM_KERNEL:-debian}
case $KERNEL_KIND in
  debian) OUT_NAME=$ARCH ;;
  debug)
    [[ $ARCH == x86_64 ]] || { echo "run-suites: the debug kernel is x86_64 only" >&2; exit 2; }
    OUT_NAME=$ARCH-debug ;;
  *) echo "run-suites: TARV_VM_KERNEL must be debian or debug" >&2; exit 2 ;;
esac
STRESS_SECS=${TARV_STRESS_SECS:-30}
[[ $STRESS_SECS =~ ^[0-9]+$ ]] || { echo "run-suites: TARV_STRESS_SECS wants whole seconds" >&2; exit 2; }
OUT=${TARV_SUITES_OUT:-$REPO/build/suites}/$OUT_NAME
MODULE_SRC=${TARV_MODULE_SRC:-$REPO/module}
mkdir -p "$OUT/logs"
now() { date +%s%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) / 1e9 }'; }
log() { echo "run-suites[$OUT_NAME]: $*" >&2; }

t_start=$(now)

build() {
  local what=$1
  shift
  if ! "$@" >>"$OUT/build.log" 2>&1; then
    tail -n 30 "$OUT/build.log" >&2
    log "building $what failed (log $OUT/build.log)"
    exit 1
  fi
}

: >"$OUT/build.log"
t0=$(now)
# The modules against the kernel booted, which also names its tree and image.
modules=$("$REPO/scripts/build-modules.sh" "$ARCH" --kernel "$KERNEL_KIND" --src "$MODULE_SRC" \
  --out "$OUT" 2>>"$OUT/build.log") ||
  { tail -n 30 "$OUT/build.log" >&2; log "building the modules failed (log $OUT/build.log)"; exit 1; }
eval "$modules"

# What differs between the kernels: the kernel modules the initramfs loads,
# the suite wrapper and the guest's size and time.
if [[ $KERNEL_KIND == debug ]]; then
  INITRAMFS_KMODS=()
  SUITE_CMD='sh /opt/tarv/suites/leakcheck.sh'
  # KASAN, SLUB debugging and lockdep make the guest slow.
  VM_EXTRA=(--kernel "$KERNEL_IMAGE" --mem 1G)
  BOOT_TIMEOUT=900
else
  INITRAMFS_KMODS=(--kmod nf_conntrack --kmod nf_conntrack_netlink)
  SUITE_CMD='sh /opt/tarv/suites/boot.sh'
  VM_EXTRA=()
  BOOT_TIMEOUT=180
fi

mkdir -p "$OUT/kmod"
find "$OUT/kmod" -maxdepth 1 -type l -delete
ln -s "$REPO"/tests/vm/kmod/* "$OUT/kmod/"
build tarv_blocker make -s -C "$KDIR" ARCH="$ARCH_MAKE" CROSS_COMPILE="$CROSS_COMPILE" M="$OUT/kmod" modules
build "guest programs" make -s -C "$REPO/tests/vm/guest" ARCH="$ARCH" O="$OUT/guest"
tools=$("$REPO/scripts/build-static-tools.sh" "$ARCH" 2>>"$OUT/build.log") ||
  { tail -n 30 "$OUT/build.log" >&2; log "building tarvctl failed (log $OUT/build.log)"; exit 1; }
eval "$tools"
cp "$TARVCTL" "$OUT/guest/tarvctl"
build "libtarv's C API guest" "${CROSS_COMPILE}gcc" -std=c11 -O2 -Wall -Wextra -Werror -static -I"$REPO/lib/include" \
  -I"$REPO/include" -o "$OUT/guest/libtarv_c_guest" "$REPO/tests/vm/guest/libtarv_c_guest.c" "$LIBTARV_A" -lstdc++ -lm
log "kernel tree, modules and guest programs ready in $(secs "$t0" "$(now)") s"

t0=$(now)
IMG=$OUT/suites.cpio.gz
"$REPO/tests/vm/harness/mkinitramfs.sh" --arch "$ARCH" -o "$IMG" \
  ${INITRAMFS_KMODS[@]+"${INITRAMFS_KMODS[@]}"} --conntrack \
  --file "$OUT/guest:/opt/tarv/bin" \
  --file "$TESTPLAT_KO:/opt/tarv/tarv_testplat.ko" \
  --file "$TARV_KO:/opt/tarv/tarv.ko" \
  --file "$OUT/kmod/tarv_blocker.ko:/opt/tarv/tarv_blocker.ko" \
  --file "$REPO/tests/vm/suites:/opt/tarv/suites" \
  --suite "$SUITE_CMD" >/dev/null 2>>"$OUT/build.log" ||
  { tail -n 20 "$OUT/build.log" >&2; log "mkinitramfs failed"; exit 1; }
log "initramfs built in $(secs "$t0" "$(now)") s"

FAILED=0
for b in "${BOOTS[@]}"; do
  name=${b%%:*}
  timeout=$BOOT_TIMEOUT
  [[ $name == stress ]] && timeout=$((timeout + STRESS_SECS))
  vmargs=(--append "tarv_boot=$name tarv_stress_secs=$STRESS_SECS" --timeout "$timeout"
          --log "$OUT/logs/$name.log" ${VM_EXTRA[@]+"${VM_EXTRA[@]}"})
  [[ $b == *:allow-warn ]] && vmargs+=(--allow-warn)
  t0=$(now)
  rc=0
  "$REPO/tests/vm/harness/run-vm.sh" "$ARCH" "$IMG" "${vmargs[@]}" >"$OUT/logs/$name.out" 2>&1 || rc=$?
  t=$(secs "$t0" "$(now)")
  clean=$(tr -d '\r' <"$OUT/logs/$name.log")
  figures=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' <<<"$clean" | tail -n 1 || true)
  [[ -n $figures ]] || figures="no report from the guest"
  if [[ $rc -eq 0 ]]; then
    verdict=PASS
  else
    verdict=FAIL
    FAILED=1
  fi
  line=$(printf '%-4s %-6s %-17s %5s s  %s' "$verdict" "$OUT_NAME" "$name" "$t" "$figures")
  echo "$line"
  if [[ $rc -ne 0 ]]; then
    # The guest's failed checks and the harness's reasons.
    grep -E '^FAIL |^leak scan: FAIL' <<<"$clean" | head -n 40 | sed 's/^/    guest: /' || true
    grep -E '^run-vm:' "$OUT/logs/$name.out" | tail -n 5 | sed 's/^/    /' || true
  fi
done

echo "run-suites[$OUT_NAME]: ${#BOOTS[@]} boot(s) in $(secs "$t_start" "$(now)") s, $([[ $FAILED -eq 0 ]] && echo all passed || echo FAILURES)"
exit "$FAILED"
