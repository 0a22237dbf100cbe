#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Builds, or reuses, the x86_64 debug kernel of the VM tests (lockdep,
# KASAN, kmemleak, SLUB debugging, list debugging; conntrack built in) from
# Debian's linux-source-6.1 and prints, for `eval`:
#   KDIR KERNEL_IMAGE KRELEASE KVERSION ARCH_MAKE CROSS_COMPILE
# Usage: eval "$(scripts/debug-kernel.sh)"
#
# The configuration is `make tinyconfig` with tests/vm/debug-kernel/debug.config
# merged over it (scripts/kconfig/merge_config.sh); every line of the fragment
# must hold in the final .config.  The tree is built in place under
#   $TARV_CACHE/debug-kernel/<source version>-<fragment hash>/linux-source-6.1
# (scripts/cache-dir.sh; TARV_DEBUG_KERNEL_CACHE=DIR names another place) and
# reused while the key matches.  Trees of other keys are removed once no run
# has asked for them for 6 hours (a run in another checkout may still be
# building modules against one, or booting its image).  KDIR is that tree:
# build modules with make -C "$KDIR" M=...
# TARV_DEBUG_KERNEL_JOBS=N sets make's -j (default: nproc).
# The variables set below are printed by name through ${!v}.
# shellcheck disable=SC2034
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
FRAGMENT=$REPO/tests/vm/debug-kernel/debug.config
# shellcheck source=scripts/cache-dir.sh
. "$REPO/scripts/cache-dir.sh"
# shellcheck source=scripts/kernel-tree.sh
. "$REPO/scripts/kernel-tree.sh"
tarv_cache_dir "$REPO"
CACHE=${TARV_DEBUG_KERNEL_CACHE:-$TARV_CACHE/debug-kernel}
JOBS=${TARV_DEBUG_KERNEL_JOBS:-$(nproc)}
TARBALL=/usr/src/linux-source-6.1.tar.xz

log() { echo "debug-kernel: $*" >&2; }
die() { log "$*"; exit 1; }

if [[ ! -f $TARBALL ]]; then
  log "installing linux-source-6.1"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    linux-source-6.1 bc flex bison libelf-dev libssl-dev >&2 ||
    die "cannot install linux-source-6.1; run scripts/install-deps.sh"
fi
KVERSION=$(dpkg-query -W -f='${Version}' linux-source-6.1)
[[ -n $KVERSION ]] || die "linux-source-6.1 is not installed"
hash=$(sha256sum "$FRAGMENT" | cut -c1-12)
KEY=$KVERSION-$hash
BASE=$CACHE/$KEY
TREE=$BASE/linux-source-6.1
STAMP=$BASE/.built
mkdir -p "$CACHE"

# Two callers at once: one builds, the other waits and reuses.
exec 9>"$CACHE/.lock"
flock 9

KMAKE=(make -s -C "$TREE" ARCH=x86_64)

if [[ -f $STAMP && -f $TREE/arch/x86/boot/bzImage && -f $TREE/Module.symvers ]]; then
  log "reusing $TREE"
else
  t0=$(date +%s)
  rm -rf "$BASE"
  mkdir -p "$BASE"
  log "unpacking $TARBALL ($KVERSION)"
  tar -xJf "$TARBALL" -C "$BASE"
  [[ -d $TREE ]] || die "$TARBALL has no linux-source-6.1/"
  "${KMAKE[@]}" tinyconfig >/dev/null
  (cd "$TREE" && scripts/kconfig/merge_config.sh -m .config "$FRAGMENT" >/dev/null)
  "${KMAKE[@]}" olddefconfig >/dev/null 2>&1
  kernel_tree_check_config "$FRAGMENT" "$TREE/.config" || die "the configuration does not hold (fragment $FRAGMENT)"
  log "building with -j$JOBS (log $BASE/build.log)"
  if ! "${KMAKE[@]}" -j"$JOBS" all >"$BASE/build.log" 2>&1; then
    tail -n 30 "$BASE/build.log" >&2
    die "kernel build failed (log $BASE/build.log)"
  fi
  date -u +%FT%TZ >"$STAMP"
  log "built in $(($(date +%s) - t0)) s"
fi
# Trees of other keys go once no run has used them lately.
kernel_tree_used "$BASE" "$CACHE"/*/

KDIR=$TREE
KERNEL_IMAGE=$TREE/arch/x86/boot/bzImage
KRELEASE=$(cat "$TREE/include/config/kernel.release")
ARCH_MAKE=x86
CROSS_COMPILE=

for v in KDIR KERNEL_IMAGE KRELEASE KVERSION ARCH_MAKE CROSS_COMPILE; do
  printf '%s=%q\n' "$v" "${!v}"
done
