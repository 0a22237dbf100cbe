#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Builds and runs tarv's in-guest suites under QEMU for one architecture.
#
# Usage: tests/vm/run-suites.sh x86_64|mipsel [SUITE...]
#   suites: sets lifecycle flows labelflags tarvctl (default: these five)
#           badinput stress unload (the reliability suites, by name only)
#           init (TARV_VM_KERNEL=linux49 only: the boot integration, from a
#           root that `make install DESTDIR=...` stages)
#           faults (fault injection; debug kernel only)
#           e2e (real clients and servers in network namespaces of the guest,
#           classified by tarv-classify; by name only; TARV_E2E_FLOWS=N short
#           flows at its end, default 10000); e2e-demo (the same image: the
#           classifier at work for a demo, see suites/e2e-demo.sh); e2e-bench
#           (figures of the queue and classifier against the path without
#           them; TARV_VM_ICOUNT=SHIFT boots it under -icount)
#
# Builds the modules for the arch (tarv_testplat, tarv against it,
# tarv_blocker) and the static guest programs, makes one initramfs with the
# harness and boots it once per suite, or once per scenario where the boot
# must differ (lifecycle: one boot allows the kernel's warning on a duplicate
# /proc entry), several at once where the host has the cores (TARV_VM_JOBS=N
# sets how many).  Prints one result line per boot with the guest's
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
# TARV_VM_KERNEL=linux49 (mipsel only) boots Linux 4.9.337 built from a
# tarball by scripts/linux49.sh (TARV_LINUX49 names it), the router's kernel
# version, with the test platform and conntrack built in: tarv is built in
# its kova form and no platform module is loaded; output in
# build/suites/mipsel-linux49/ (TARV_LINUX49_DECLS=header: the kernel whose
# nf_conntrack.h declares the platform, in build/suites/mipsel-linux49-header/);
# A labelflags boot with one CPU runs under QEMU's -icount (see below).
# TARV_VM_SMP=N boots N CPUs instead of the arch's default (x86_64: 2,
# mipsel: 1; see harness/run-vm.sh for what more than one takes there);
# output in build/suites/NAME-smpN/.  TARV_VM_MTTCG=1 gives two mipsel CPUs a
# TCG thread each (run-vm --mttcg) in every boot but labelflags: faster, but
# see tests/vm/linux49/NOTES.md for why it is not the default.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)

usage() { sed -n '5,6p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2; }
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
    sets|flows|labelflags|tarvctl|badinput|stress|unload|init|e2e|e2e-demo|e2e-bench) BOOTS+=("$s") ;;
    faults)
      [[ ${TARV_VM_KERNEL:-debian} == debug ]] ||
        { echo "run-suites: faults needs the debug kernel's fault injection (TARV_VM_KERNEL=debug)" >&2; exit 2; }
      BOOTS+=(faults-sets faults-load) ;;
    *) echo "run-suites: unknown suite $s (sets, lifecycle, flows, labelflags, tarvctl, badinput, stress, unload, init, faults, e2e, e2e-demo, e2e-bench)" >&2; exit 2 ;;
  esac
done

KERNEL_KIND=${TARV_VM_KERNEL:-debian}
case $KERNEL_KIND in
  debian) OUT_NAME=$ARCH ;;
  debug)
    [[ $ARCH == x86_64 ]] || { echo "run-suites: the debug kernel is x86_64 only" >&2; exit 2; }
    OUT_NAME=$ARCH-debug ;;
  linux49)
    [[ $ARCH == mipsel ]] || { echo "run-suites: the 4.9 kernel is mipsel only" >&2; exit 2; }
    OUT_NAME=$ARCH-linux49
    # The variant with the platform's declarations in nf_conntrack.h apart.
    [[ ${TARV_LINUX49_DECLS:-none} == none ]] || OUT_NAME+=-$TARV_LINUX49_DECLS ;;
  *) echo "run-suites: TARV_VM_KERNEL must be debian, debug or linux49" >&2; exit 2 ;;
esac
if [[ " ${SUITES[*]} " == *" init "* && $KERNEL_KIND != linux49 ]]; then
  echo "run-suites: the init suite needs the kova form: TARV_VM_KERNEL=linux49" >&2
  exit 2
fi
STRESS_SECS=${TARV_STRESS_SECS:-30}
E2E_FLOWS=${TARV_E2E_FLOWS:-10000}
[[ $E2E_FLOWS =~ ^[0-9]+$ ]] || { echo "run-suites: TARV_E2E_FLOWS wants a number of flows" >&2; exit 2; }
SMP=${TARV_VM_SMP:-}
[[ -z $SMP || $SMP =~ ^[1-9][0-9]*$ ]] || { echo "run-suites: TARV_VM_SMP wants a number of CPUs" >&2; exit 2; }
[[ ${TARV_VM_MTTCG:-0} == [01] ]] || { echo "run-suites: TARV_VM_MTTCG wants 0 or 1" >&2; exit 2; }
# The CPUs booted: run-vm's default for the arch unless TARV_VM_SMP says.
if [[ -n $SMP ]]; then CPUS=$SMP; elif [[ $ARCH == x86_64 ]]; then CPUS=2; else CPUS=1; fi
# A boot with other than the default CPUs keeps its logs apart.
[[ -z $SMP ]] || OUT_NAME+=-smp$SMP
[[ $STRESS_SECS =~ ^[0-9]+$ ]] || { echo "run-suites: TARV_STRESS_SECS wants whole seconds" >&2; exit 2; }
OUT=${TARV_SUITES_OUT:-$REPO/build/suites}/$OUT_NAME
MODULE_SRC=${TARV_MODULE_SRC:-$REPO/module}
mkdir -p "$OUT/logs"
OUT=$(cd "$OUT" && pwd)	# kbuild's M= wants an absolute path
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
elif [[ $KERNEL_KIND == linux49 ]]; then
  INITRAMFS_KMODS=()
  SUITE_CMD='sh /opt/tarv/suites/boot.sh'
  VM_EXTRA=(--kernel "$KERNEL_IMAGE")
  BOOT_TIMEOUT=180
else
  INITRAMFS_KMODS=(--kmod nf_conntrack --kmod nf_conntrack_netlink)
  SUITE_CMD='sh /opt/tarv/suites/boot.sh'
  VM_EXTRA=()
  BOOT_TIMEOUT=180
fi

# Two mipsel CPUs take one TCG thread, which runs a boot several times
# slower (see harness/run-vm.sh).
[[ $ARCH == mipsel && $CPUS -gt 1 ]] && BOOT_TIMEOUT=$((BOOT_TIMEOUT * 3))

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

# The e2e suite: the classifier with its libraries, the clients and servers
# of the guest's arch, nftables with the queue, and a certificate for TLS.
E2E_ARGS=()
if [[ " ${SUITES[*]} " == *" e2e"* ]]; then
  if [[ $ARCH == mipsel ]]; then
    classify=$("$REPO/tools/tarv-classify/cross-build.sh" mipsel 2>>"$OUT/build.log") ||
      { tail -n 30 "$OUT/build.log" >&2; log "cross-building tarv-classify failed (log $OUT/build.log)"; exit 1; }
    eval "$classify"
  fi
  [[ -n ${TARV_CLASSIFY:-} && -x ${TARV_CLASSIFY:-} ]] ||
    { log "the e2e suite needs tarv-classify: install libndpi-dev and libnetfilter-queue-dev (scripts/install-deps.sh)"; exit 1; }
  mkdir -p "$OUT/e2e"
  [[ -f $OUT/e2e/cert.pem ]] ||
    build "a test certificate" openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -subj /CN=tarv-e2e -days 3650 -keyout "$OUT/e2e/key.pem" -out "$OUT/e2e/cert.pem"
  sed "s|@SBINDIR@|/usr/sbin|" "$REPO/init/tarv-classify.init.in" >"$OUT/e2e/tarv-classify.init"
  E2E_ARGS=(--pkg libndpi4.2 --pkg libnetfilter-queue1 --pkg libnetfilter-conntrack3 --pkg libstdc++6
            --pkg nftables --pkg iproute2 --pkg curl --pkg openssl --pkg dnsmasq-base
            --bin usr/sbin/nft --bin bin/ip --bin usr/bin/curl --bin usr/bin/openssl --bin usr/sbin/dnsmasq
            --elf "$TARV_CLASSIFY:/usr/sbin/tarv-classify"
            --file "$OUT/e2e:/opt/tarv/e2e")
  # The 4.9 test kernel has them built in.
  [[ $KERNEL_KIND == linux49 ]] ||
    E2E_ARGS+=(--kmod nfnetlink_queue --kmod nf_tables --kmod nft_ct --kmod nft_queue --kmod veth)
fi

# The init suite boots what `make install` stages for a firmware image.
IMAGE_FILES=()
if [[ " ${SUITES[*]} " == *" init "* ]]; then
  t0=$(now)
  stage=$OUT/image
  rm -rf "$stage"
  build "the staged install" env DESTDIR="$stage" PREFIX=/usr KDIR="$KDIR" ARCH="$ARCH_MAKE" \
    CROSS_COMPILE="$CROSS_COMPILE" TOOLS_BUILD_DIR="$REPO/build/$ARCH-tools" make -s -C "$REPO" install
  [[ -x $stage/etc/init.d/tarv ]] || { log "make install staged no /etc/init.d/tarv"; exit 1; }
  # The guest has no systemd: the unit is checked here, against the image.
  if ! unit_report=$(systemd-analyze verify --man=no --root="$stage" /usr/lib/systemd/system/tarv.service 2>&1) ||
     [[ -n $unit_report ]]; then
    log "tarv.service does not verify: $unit_report"
    exit 1
  fi
  IMAGE_FILES=(--file "$stage/usr/sbin/tarvctl:/usr/sbin/tarvctl"
               --file "$stage/etc/init.d:/etc/init.d"
               --file "$stage/lib/modules/$KRELEASE:/lib/modules/$KRELEASE")
  log "install staged in $(secs "$t0" "$(now)") s"
fi

t0=$(now)
IMG=$OUT/suites.cpio.gz
"$REPO/tests/vm/harness/mkinitramfs.sh" --arch "$ARCH" -o "$IMG" \
  ${INITRAMFS_KMODS[@]+"${INITRAMFS_KMODS[@]}"} --conntrack \
  ${E2E_ARGS[@]+"${E2E_ARGS[@]}"} \
  --file "$OUT/guest:/opt/tarv/bin" \
  ${TESTPLAT_KO:+--file "$TESTPLAT_KO:/opt/tarv/tarv_testplat.ko"} \
  --file "$TARV_KO:/opt/tarv/tarv.ko" \
  --file "$OUT/kmod/tarv_blocker.ko:/opt/tarv/tarv_blocker.ko" \
  --file "$REPO/tests/vm/suites:/opt/tarv/suites" \
  ${IMAGE_FILES[@]+"${IMAGE_FILES[@]}"} \
  --suite "$SUITE_CMD" >/dev/null 2>>"$OUT/build.log" ||
  { tail -n 20 "$OUT/build.log" >&2; log "mkinitramfs failed"; exit 1; }
log "initramfs built in $(secs "$t0" "$(now)") s"

# Boots at once: one a host core, at most 4; TARV_VM_JOBS=N says otherwise.
# A boot keeps a core busy only part of the time (guest sleeps and timers,
# idle CPUs), so two boots on two cores, even of two-CPU guests, take some
# 0.7 of the time of one after the other.  Each boot has its own logs and
# prints its line when it ends.
if [[ -n ${TARV_VM_JOBS:-} ]]; then
  [[ $TARV_VM_JOBS =~ ^[1-9][0-9]*$ ]] || { echo "run-suites: TARV_VM_JOBS wants a number of boots" >&2; exit 2; }
  JOBS=$TARV_VM_JOBS
else
  JOBS=$(nproc)
  ((JOBS <= 4)) || JOBS=4
fi

# boot NAME[:allow-warn]: one boot of the image; prints its result line (and,
# when it failed, the guest's failed checks) in one write, and leaves its
# verdict in logs/NAME.verdict.
boot() {
  local b=$1 name timeout append vmargs t0 rc t clean figures verdict report
  name=${b%%:*}
  timeout=$BOOT_TIMEOUT
  [[ $name == stress ]] && timeout=$((timeout + STRESS_SECS))
  [[ $name == e2e* ]] && timeout=$((timeout + 120 + E2E_FLOWS / 50))
  append="tarv_boot=$name tarv_stress_secs=$STRESS_SECS tarv_e2e_flows=$E2E_FLOWS"
  # Two mipsel CPUs under --singlestep (below): a tick of the label-flags
  # platform costs some 4 ms there, so a quarter of its requests, half of
  # them from tarv's own CPU: with CPU 1's ticks alone that many missed a
  # plain read-modify-write of the flags in one boot of two, and took
  # longer (tests/vm/linux49/NOTES.md).
  [[ $name == labelflags && $CPUS -gt 1 && $ARCH == mipsel ]] && append+=" tarv_flip_calls=500 tarv_flip_cpus=both"
  vmargs=(--append "$append" --timeout "$timeout"
          --log "$OUT/logs/$name.log" ${VM_EXTRA[@]+"${VM_EXTRA[@]}"})
  [[ $b == *:allow-warn ]] && vmargs+=(--allow-warn)
  # Both platforms flip their label bits from a timer interrupt.  With one
  # CPU it must come between tarv's load and store of the flags byte, which
  # share a translation block: under -icount QEMU delivers an interrupt at
  # the instruction where it falls due, not only between blocks.  64 ns an
  # instruction (shift 6) makes the platform's 1 ms gaps some 16000
  # instructions and malta's RTC calibration at boot short.  With two CPUs
  # the tick lands while tarv writes on the other CPU; -icount would put
  # both on one thread, and neither kernel brings its second CPU up under it
  # (see tests/vm/linux49/NOTES.md).  Two mipsel CPUs share one TCG thread,
  # which leaves tarv's CPU for the ticking one only between blocks:
  # --singlestep makes each instruction one (flip requests: see above).
  [[ $name == labelflags && $CPUS -eq 1 ]] && vmargs+=(--icount 6 --rtc-vm)
  [[ $name == labelflags && $CPUS -gt 1 && $ARCH == mipsel ]] && vmargs+=(--singlestep)
  [[ $name != labelflags && $CPUS -gt 1 && $ARCH == mipsel && ${TARV_VM_MTTCG:-0} == 1 ]] && vmargs+=(--mttcg)
  [[ -n $SMP ]] && vmargs+=(--smp "$SMP")
  [[ $name == e2e-bench && -n ${TARV_VM_ICOUNT:-} ]] && vmargs+=(--icount "$TARV_VM_ICOUNT" --rtc-vm)
  t0=$(now)
  rc=0
  "$REPO/tests/vm/harness/run-vm.sh" "$ARCH" "$IMG" "${vmargs[@]}" >"$OUT/logs/$name.out" 2>&1 || rc=$?
  t=$(secs "$t0" "$(now)")
  clean=$(tr -d '\r' <"$OUT/logs/$name.log" 2>/dev/null || true)
  figures=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' <<<"$clean" | tail -n 1 || true)
  [[ -n $figures ]] || figures="no report from the guest"
  verdict=PASS
  [[ $rc -eq 0 ]] || verdict=FAIL
  report=$(printf '%-4s %-6s %-17s %5s s  %s' "$verdict" "$OUT_NAME" "$name" "$t" "$figures")
  if [[ $rc -ne 0 ]]; then
    # The guest's failed checks and the harness's reasons, where there are any.
    local detail
    for detail in "$(grep -E '^FAIL |^leak scan: FAIL' <<<"$clean" | head -n 40 | sed 's/^/    guest: /' || true)" \
                  "$(grep -E '^run-vm:' "$OUT/logs/$name.out" | tail -n 5 | sed 's/^/    /' || true)"; do
      [[ -z $detail ]] || report+=$'\n'$detail
    done
  fi
  printf '%s\n' "$report"
  echo "$verdict" >"$OUT/logs/$name.verdict"
}

rm -f "$OUT"/logs/*.verdict
for b in "${BOOTS[@]}"; do
  while (($(jobs -rp | wc -l) >= JOBS)); do wait -n || true; done
  boot "$b" &
done
wait
FAILED=0
for b in "${BOOTS[@]}"; do
  [[ $(cat "$OUT/logs/${b%%:*}.verdict" 2>/dev/null) == PASS ]] || FAILED=1
done

echo "run-suites[$OUT_NAME]: ${#BOOTS[@]} boot(s), $JOBS at once, in $(secs "$t_start" "$(now)") s, $([[ $FAILED -eq 0 ]] && echo all passed || echo FAILURES)"
exit "$FAILED"
