#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Cross-builds tarv-classify for the router (mipsel) against Debian's mipsel
# nDPI and netfilter libraries, unpacked into a sysroot under the cache
# ($TARV_CACHE/classify-sysroot/mipsel, keyed by the packages' versions).
# The daemon is linked against the shared libraries; the guest or firmware
# image takes them from the same packages.
#
#   tools/tarv-classify/cross-build.sh mipsel     prints TARV_CLASSIFY=PATH
set -euo pipefail

arch=${1:-}
[[ $arch == mipsel ]] || { echo "usage: $0 mipsel" >&2; exit 2; }
top=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/cache-dir.sh
. "$top/scripts/cache-dir.sh"
tarv_cache_dir "$top"

pkgs=(libndpi-dev libndpi4.2 libgcrypt20 libgcrypt20-dev libgpg-error0 libgpg-error-dev
      libnetfilter-queue-dev libnetfilter-queue1 libnetfilter-conntrack-dev libnetfilter-conntrack3
      libnfnetlink-dev libnfnetlink0 libmnl-dev libmnl0)
want=()
for p in "${pkgs[@]}"; do want+=("$p:$arch"); done
versions=$(apt-cache show --no-all-versions "${want[@]}" | awk '/^Package:/ { n = $2 } /^Version:/ { print n "=" $2 }' | sort)
[[ -n $versions ]] || { echo "cross-build: apt-cache knows no $arch packages; run scripts/install-deps.sh" >&2; exit 1; }
key=$(echo "$versions" | sha256sum | cut -c1-16)
sysroot=$TARV_CACHE/classify-sysroot/$arch-$key
exec 9>"$TARV_CACHE/classify-sysroot.lock"
flock 9
if [[ ! -f $sysroot/.done ]]; then
  tmp=$sysroot.tmp.$$
  rm -rf "$tmp"
  mkdir -p "$tmp/debs"
  (cd "$tmp/debs" && apt-get -q -o APT::Sandbox::User=root download "${want[@]}" >&2)
  for d in "$tmp"/debs/*.deb; do dpkg -x "$d" "$tmp/root"; done
  rm -rf "$sysroot"
  mv "$tmp" "$sysroot"
  touch "$sysroot/.done"
fi
flock -u 9
root=$sysroot/root
triplet=mipsel-linux-gnu

out=$top/build/$arch-classify
export PKG_CONFIG_LIBDIR=$root/usr/lib/$triplet/pkgconfig:$root/usr/share/pkgconfig
export PKG_CONFIG_SYSROOT_DIR=$root
cmake -S "$top" -B "$out" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-mipsel.cmake" -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,-rpath-link,$root/usr/lib/$triplet:$root/lib/$triplet -L$root/usr/lib/$triplet" >&2
cmake --build "$out" -j"$(nproc)" --target tarv-classify >&2
echo "TARV_CLASSIFY=$out/tools/tarv-classify/tarv-classify"
