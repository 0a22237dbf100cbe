#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Builds, or reuses, the Linux 4.9 MIPS32r2 malta kernel of the VM tests (the
# router's kernel version) with the KOVA test platform patched in and
# conntrack built in, and prints, for `eval`:
#   KDIR KERNEL_IMAGE KRELEASE KVERSION ARCH_MAKE CROSS_COMPILE
# Usage: eval "$(scripts/linux49.sh)"
#        scripts/linux49.sh --tarball   prints the tarball used, or says on
#                                       stderr why there is none (exit 3)
#
# The source is a linux-4.9.337 tarball, never part of the checkout:
# TARV_LINUX49=FILE names it; the default is ../shared/kernels/ beside the
# checkout.  The configuration is malta_defconfig with
# tests/vm/linux49/kova.config merged over it (every line of the fragment
# must hold in the final .config) and every `=m` of it turned off: the guest
# loads no module of the tree, and malta's some 300 modules would double the
# build.  tests/vm/linux49/kova-platform.patch and the test platform's ioctl
# header are applied first.
# TARV_LINUX49_DECLS=none|header (default none): whether nf_conntrack.h
# includes the platform's declarations (CONFIG_NF_CONNTRACK_KOVA_DECLS).
# TARV_LINUX49_BUILD=full|headers (default full): vmlinux and the modules, or
# only what building modules against the tree needs (`make modules_prepare`:
# no image, no Module.symvers), for trees nothing boots.
# The tree is built in place under
#   $TARV_CACHE/linux49/<tarball>-<fragment, patch, header>-<decls>/linux-4.9.337
# (scripts/cache-dir.sh; TARV_LINUX49_CACHE=DIR names another place) and
# reused while the key matches; trees of other keys of the same variant are
# removed once no run has used them for 6 hours (another checkout may still
# be on them).  KDIR is that tree: build modules with
#   make -C "$KDIR" ARCH=mips CROSS_COMPILE=mipsel-linux-gnu- M=...
# (the patch passes -Wa,-mno-fix-loongson3-llsc to modules too).
# TARV_LINUX49_JOBS=N sets make's -j (default: nproc, at most 8).
# The variables set below are printed by name through ${!v}.
# shellcheck disable=SC2034
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
HERE=$REPO/tests/vm/linux49
FRAGMENT=$HERE/kova.config
PATCH=$HERE/kova-platform.patch
IOCTL_H=$REPO/tests/vm/testplat/tarv_testplat_ioctl.h
KVERSION=4.9.337

log() { echo "linux49: $*" >&2; }
die() { log "$*"; exit 1; }

# The tarball: TARV_LINUX49, else the shared kernels beside the checkout.
find_tarball() {
  local t
  if [[ -n ${TARV_LINUX49:-} ]]; then
    t=$TARV_LINUX49
    [[ -f $t ]] || { log "TARV_LINUX49=$t: no such file"; return 3; }
  else
    t=$REPO/../shared/kernels/linux-$KVERSION.tar.xz
    [[ -f $t ]] || { log "no linux-$KVERSION.tar.xz: set TARV_LINUX49=path/to/linux-$KVERSION.tar.xz (looked in $(cd "$REPO/.." && pwd)/shared/kernels/)"; return 3; }
  fi
  echo "$(cd "$(dirname "$t")" && pwd)/$(basename "$t")"
}

if [[ ${1:-} == --tarball ]]; then
  find_tarball
  exit
fi
[[ $# -eq 0 ]] || { sed -n '7,8p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2; }

TARBALL=$(find_tarball) || exit
DECLS=${TARV_LINUX49_DECLS:-none}
case $DECLS in
  none) DECLS_LINE="# CONFIG_NF_CONNTRACK_KOVA_DECLS is not set" ;;
  header) DECLS_LINE="CONFIG_NF_CONNTRACK_KOVA_DECLS=y" ;;
  *) die "TARV_LINUX49_DECLS must be none or header, not '$DECLS'" ;;
esac
BUILD=${TARV_LINUX49_BUILD:-full}
case $BUILD in
  full) VARIANT=$DECLS ;;
  headers) VARIANT=$DECLS-headers ;;
  *) die "TARV_LINUX49_BUILD must be full or headers, not '$BUILD'" ;;
esac

# shellcheck source=scripts/cache-dir.sh
. "$REPO/scripts/cache-dir.sh"
# shellcheck source=scripts/kernel-tree.sh
. "$REPO/scripts/kernel-tree.sh"
tarv_cache_dir "$REPO"
CACHE=${TARV_LINUX49_CACHE:-$TARV_CACHE/linux49}
JOBS=${TARV_LINUX49_JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}
ARCH_MAKE=mips
CROSS_COMPILE=mipsel-linux-gnu-
command -v "${CROSS_COMPILE}gcc" >/dev/null || die "no ${CROSS_COMPILE}gcc: run scripts/install-deps.sh"

mkdir -p "$CACHE"
# Two callers at once: one builds, the other waits and reuses.
exec 9>"$CACHE/.lock"
flock 9

# The tarball's checksum is kept beside it by size and time: hashing 95 MiB
# on every run costs a second.
sum_file=$CACHE/.tarball-sums
stat_key="$TARBALL $(stat -c '%s %Y' "$TARBALL")"
touch "$sum_file"
tar_sum=$(awk -v k="$stat_key" 'substr($0, 1, length(k)) == k { print $NF }' "$sum_file" | tail -n1)
if [[ -z $tar_sum ]]; then
  tar_sum=$(sha256sum "$TARBALL" | cut -d' ' -f1)
  # A SHA256SUMS beside the tarball is checked.
  sums=$(dirname "$TARBALL")/SHA256SUMS
  want=$(awk -v f="$(basename "$TARBALL")" '$2 == f || $2 == "*" f { print $1 }' "$sums" 2>/dev/null || true)
  [[ -z $want || $want == "$tar_sum" ]] ||
    die "$TARBALL has sha256 $tar_sum, $sums says $want: fetch it again"
  echo "$stat_key $tar_sum" >>"$sum_file"
fi
# RECIPE names how the tree is configured: a change to the steps below that
# changes the tree changes it, so that no cached tree of the old recipe is used.
RECIPE=no-modules
inputs_sum=$({ cat "$FRAGMENT" "$PATCH" "$IOCTL_H"; echo "$RECIPE"; } | sha256sum | cut -c1-12)
KEY=${tar_sum:0:12}-$inputs_sum-$VARIANT
BASE=$CACHE/$KEY
TREE=$BASE/linux-$KVERSION
STAMP=$BASE/.built

KMAKE=(make -s -C "$TREE" ARCH="$ARCH_MAKE" CROSS_COMPILE="$CROSS_COMPILE")

if [[ -f $STAMP && ( $BUILD == headers || ( -f $TREE/vmlinux && -f $TREE/Module.symvers ) ) ]]; then
  log "reusing $TREE"
else
  t0=$(date +%s)
  rm -rf "$BASE"
  mkdir -p "$BASE"
  log "unpacking $TARBALL"
  tar -xJf "$TARBALL" -C "$BASE"
  [[ -d $TREE ]] || die "$TARBALL has no linux-$KVERSION/"
  patch -d "$TREE" -p1 --forward --quiet <"$PATCH" >"$BASE/patch.log" 2>&1 ||
    { cat "$BASE/patch.log" >&2; die "$PATCH does not apply to $TARBALL"; }
  cp "$IOCTL_H" "$TREE/net/netfilter/"
  { cat "$FRAGMENT"; echo "$DECLS_LINE"; } >"$BASE/kova.config"
  "${KMAKE[@]}" malta_defconfig >/dev/null
  (cd "$TREE" && scripts/kconfig/merge_config.sh -m .config "$BASE/kova.config" >/dev/null)
  "${KMAKE[@]}" olddefconfig >/dev/null 2>&1
  # Turning a module off can let olddefconfig pick another as a module.
  for _ in 1 2 3; do
    grep -qE '^CONFIG_[A-Za-z0-9_]+=m$' "$TREE/.config" || break
    sed -i -E 's/^(CONFIG_[A-Za-z0-9_]+)=m$/# \1 is not set/' "$TREE/.config"
    "${KMAKE[@]}" olddefconfig >/dev/null 2>&1
  done
  ! grep -E '^CONFIG_[A-Za-z0-9_]+=m$' "$TREE/.config" ||
    die "these stay modules after three rounds of turning modules off (fragment $FRAGMENT)"
  kernel_tree_check_config "$BASE/kova.config" "$TREE/.config" || die "the configuration does not hold (fragment $FRAGMENT)"
  # 4.9 writes Module.symvers (vmlinux's exports, for tarv's build) only at
  # the end of `make modules`, with no module to build too.
  targets=(vmlinux modules)
  [[ $BUILD == headers ]] && targets=(modules_prepare)
  log "building ${targets[*]} with -j$JOBS (log $BASE/build.log)"
  if ! "${KMAKE[@]}" -j"$JOBS" "${targets[@]}" >"$BASE/build.log" 2>&1; then
    tail -n 30 "$BASE/build.log" >&2
    die "kernel build failed (log $BASE/build.log)"
  fi
  [[ $BUILD == headers || -f $TREE/Module.symvers ]] ||
    die "the build wrote no Module.symvers (log $BASE/build.log)"
  date -u +%FT%TZ >"$STAMP"
  log "built in $(($(date +%s) - t0)) s"
fi
# Trees of other keys of this variant go once no run has used them lately.
kernel_tree_used "$BASE" "$CACHE"/*-"$VARIANT"/

KDIR=$TREE
KERNEL_IMAGE=$TREE/vmlinux
[[ $BUILD == full ]] || KERNEL_IMAGE=
KRELEASE=$(cat "$TREE/include/config/kernel.release")

for v in KDIR KERNEL_IMAGE KRELEASE KVERSION ARCH_MAKE CROSS_COMPILE; do
  printf '%s=%q\n' "$v" "${!v}"
done
