#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Makes sure a Debian kernel (image, modules, headers for out-of-tree builds)
# for ARCH is present under $TARV_CACHE/kernels/ARCH/ (scripts/cache-dir.sh)
# and prints, for `eval`:
#   KDIR KERNEL_IMAGE MODROOT KRELEASE KVERSION ARCH_MAKE CROSS_COMPILE
# Usage: eval "$(scripts/kernels.sh x86_64|mipsel)"
# The kernel ABI is looked up in apt's lists on every run (security updates
# replace it and old ones leave the archive); an unpacked tree is reused
# while its package version still matches.
# The variables set below are printed by name through ${!v}.
# shellcheck disable=SC2034
set -euo pipefail

ARCH=${1:-}
case $ARCH in
  x86_64|mipsel) ;;
  *) echo "usage: $0 x86_64|mipsel" >&2; exit 2 ;;
esac

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/cache-dir.sh
. "$REPO/scripts/cache-dir.sh"
tarv_cache_dir "$REPO"
BASE=$TARV_CACHE/kernels/$ARCH
DEBS=$BASE/debs
mkdir -p "$DEBS"

log() { echo "kernels[$ARCH]: $*" >&2; }

# This image keeps no binary package cache, so every apt-cache call would
# rebuild it (about 2 s); keep our own in the cache, apt rebuilds it when the
# lists change.
mkdir -p "$TARV_CACHE/apt"
APT_CACHE=(-o "Dir::Cache::pkgcache=$TARV_CACHE/apt/pkgcache.bin" -o Dir::Cache::srcpkgcache=)
# apt-get download as root otherwise warns that _apt cannot write the folder.
APT_OPTS=("${APT_CACHE[@]}" -q -o APT::Sandbox::User=root -o DPkg::Lock::Timeout=600 -o Acquire::Retries=3)

# Several builds may ask at once (module build, VM tests): one unpacks, the others wait.
exec 9>"$BASE/.lock"
flock 9

# (The awk filters read to the end: an early exit would kill apt-cache with
# SIGPIPE, which pipefail turns into a failure.)
# Name of the single package a meta-package depends on, e.g. linux-headers-6.1.0-59-amd64.
meta_target() {
  apt-cache "${APT_CACHE[@]}" depends "$1" 2>/dev/null | awk -v p="$2" '!done && $1 == "Depends:" && index($2, p) == 1 { sub(/:.*/, "", $2); print $2; done = 1 }'
}

candidate_version() {
  apt-cache "${APT_CACHE[@]}" show --no-all-versions "$1" 2>/dev/null | awk '!done && /^Version:/ { print $2; done = 1 }'
}

# Downloads PKG=VERSION into $DEBS unless the .deb is already there; prints its path.
fetch_deb() {
  local pkg=$1 ver=$2 arch=$3 name f
  name=${pkg%%:*}
  # Debian file names encode the epoch colon as %3a; our versions have no epoch.
  f=$DEBS/${name}_${ver}_${arch}.deb
  if [[ ! -s $f ]]; then
    log "downloading $pkg=$ver"
    (cd "$DEBS" && apt-get "${APT_OPTS[@]}" download "$pkg=$ver" >&2)
  fi
  [[ -s $f ]] || { log "download of $pkg=$ver did not produce $f"; exit 1; }
  echo "$f"
}

# Per-arch adjustments of a freshly unpacked (or reused) tree; none by default.
fixup_root() { :; }

# Unpacks the given .debs into $BASE/root-$KRELEASE unless the stamp there says
# the same version is already unpacked; then runs the per-arch fix-ups and depmod.
unpack_root() {
  local stamp=$ROOT/.tarv-unpacked tmp d
  if [[ -f $stamp && $(cat "$stamp") == "$KVERSION" && -f $ROOT/lib/modules/$KRELEASE/modules.dep ]]; then
    log "reusing $ROOT ($KVERSION)"
    # Cheap, and keeps absolute paths right if build/ was moved.
    fixup_root "$ROOT"
    return 0
  fi
  tmp=$BASE/.unpack.$$
  rm -rf "$tmp"
  mkdir -p "$tmp"
  for d in "$@"; do
    log "unpacking $(basename "$d")"
    dpkg -x "$d" "$tmp"
  done
  # The image ships no modules.dep.
  depmod -b "$tmp" "$KRELEASE"
  fixup_root "$tmp"
  echo "$KVERSION" >"$tmp/.tarv-unpacked"
  rm -rf "$ROOT"
  mv "$tmp" "$ROOT"
  # Trees and packages of older ABIs only take disk space.
  find "$BASE" -maxdepth 1 -name 'root-*' ! -name "root-$KRELEASE" -exec rm -rf {} +
  find "$DEBS" -name '*.deb' ! -name "*_${KVERSION}_*" -delete
}

case $ARCH in
x86_64)
  hdr=$(meta_target linux-headers-amd64 linux-headers-)
  [[ -n $hdr ]] || { log "apt-cache knows no linux-headers-amd64; run scripts/install-deps.sh"; exit 1; }
  KRELEASE=${hdr#linux-headers-}
  KVERSION=$(candidate_version "linux-image-$KRELEASE-unsigned")
  [[ -n $KVERSION ]] || { log "no linux-image-$KRELEASE-unsigned in apt's lists"; exit 1; }
  # Headers go through apt: they are native and depend on the host's gcc-12.
  if [[ $(dpkg-query -W -f='${Version} ${db:Status-Status}' "linux-headers-$KRELEASE" 2>/dev/null || true) != "$KVERSION installed" ]]; then
    log "installing linux-headers-$KRELEASE=$KVERSION"
    DEBIAN_FRONTEND=noninteractive apt-get "${APT_OPTS[@]}" install -y -qq --no-install-recommends "linux-headers-$KRELEASE=$KVERSION" >&2
  fi
  ROOT=$BASE/root-$KRELEASE
  if [[ ! -f $ROOT/.tarv-unpacked || $(cat "$ROOT/.tarv-unpacked") != "$KVERSION" ]]; then
    img=$(fetch_deb "linux-image-$KRELEASE-unsigned" "$KVERSION" amd64)
    unpack_root "$img"
  else
    unpack_root
  fi
  KDIR=/usr/src/linux-headers-$KRELEASE
  KERNEL_IMAGE=$ROOT/boot/vmlinuz-$KRELEASE
  ARCH_MAKE=x86
  CROSS_COMPILE=
  ;;
mipsel)
  hdr=$(meta_target linux-headers-4kc-malta:mipsel linux-headers-)
  [[ -n $hdr ]] || { log "apt-cache knows no linux-headers-4kc-malta:mipsel; run scripts/install-deps.sh (it adds the mipsel architecture)"; exit 1; }
  KRELEASE=${hdr#linux-headers-}
  KVERSION=$(candidate_version "linux-headers-$KRELEASE:mipsel")
  [[ -n $KVERSION ]] || { log "no linux-headers-$KRELEASE:mipsel in apt's lists"; exit 1; }
  abi=${KRELEASE%-4kc-malta}          # 6.1.0-50
  kbuild=linux-kbuild-${abi%.*-*}     # linux-kbuild-6.1
  ROOT=$BASE/root-$KRELEASE
  # The flavour Makefile includes the -common tree by absolute /usr/src path;
  # point it at the unpacked copy instead.
  fixup_root() {
    local mk=$1/usr/src/linux-headers-$KRELEASE/Makefile
    [[ -f $mk ]] || { log "missing $mk"; exit 1; }
    sed -i -E "s#^include .*/usr/src/(linux-headers-[^/]*-common)/#include $ROOT/usr/src/\\1/#" "$mk"
    grep -q "^include $ROOT/usr/src/linux-headers-$abi-common/" "$mk" || { log "could not repoint include line of $mk"; exit 1; }
  }
  if [[ ! -f $ROOT/.tarv-unpacked || $(cat "$ROOT/.tarv-unpacked") != "$KVERSION" ]]; then
    debs=(
      "$(fetch_deb "linux-image-$KRELEASE:mipsel" "$KVERSION" mipsel)"
      "$(fetch_deb "linux-headers-$KRELEASE:mipsel" "$KVERSION" mipsel)"
      "$(fetch_deb "linux-headers-$abi-common" "$KVERSION" all)"
      # Host tools (fixdep, modpost) of exactly the headers' version.
      "$(fetch_deb "$kbuild:amd64" "$KVERSION" amd64)"
    )
    unpack_root "${debs[@]}"
  else
    unpack_root
  fi
  KDIR=$ROOT/usr/src/linux-headers-$KRELEASE
  KERNEL_IMAGE=$ROOT/boot/vmlinuz-$KRELEASE
  ARCH_MAKE=mips
  CROSS_COMPILE=mipsel-linux-gnu-
  ;;
esac

MODROOT=$ROOT
[[ -f $KERNEL_IMAGE ]] || { log "missing $KERNEL_IMAGE"; exit 1; }
[[ -f $KDIR/Makefile ]] || { log "missing $KDIR/Makefile"; exit 1; }

for v in KDIR KERNEL_IMAGE MODROOT KRELEASE KVERSION ARCH_MAKE CROSS_COMPILE; do
  printf '%s=%q\n' "$v" "${!v}"
done
