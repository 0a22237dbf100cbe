#!/usr/bin/env bash
# Runs dkms add, build, install and remove for tarv against the installed
# linux-headers-amd64 release, from a scratch copy of the sources under a
# version of its own, and checks the result: dkms status says installed, the
# installed tarv.ko's vermagic names that release.  Cleans up after itself.
#
#   scripts/dkms-check.sh            (as root; needs dkms and linux-headers-amd64)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
log() { echo "dkms-check: $*" >&2; }
die() { log "$*"; exit 1; }

[[ $(id -u) -eq 0 ]] || die "must run as root"
command -v dkms >/dev/null || die "dkms is not installed (apt-get install dkms)"
release=$(apt-cache depends linux-headers-amd64 2>/dev/null | sed -n 's/.*Depends: linux-headers-//p' | head -n1)
[[ -n $release ]] || die "cannot tell the linux-headers-amd64 release"
[[ -e /lib/modules/$release/build/Makefile ]] || die "no headers for $release: install linux-headers-amd64"

base=$(sed -n 's/^PACKAGE_VERSION="\(.*\)"/\1/p' "$top/dkms.conf")
version="$base~check$$"
src=/usr/src/tarv-$version
scratch=$(mktemp -d)

cleanup() {
	dkms remove -m tarv -v "$version" --all >/dev/null 2>&1 || true
	rm -rf "$src" "/var/lib/dkms/tarv/$version" "$scratch"
	rmdir /var/lib/dkms/tarv 2>/dev/null || true
}
trap cleanup EXIT

# Only what the module build reads: no build/ tree, no git metadata.
mkdir -p "$scratch/tarv/tests/vm"
cp -a "$top/module" "$top/include" "$scratch/tarv/"
cp -a "$top/tests/vm/testplat" "$scratch/tarv/tests/vm/"
sed "s/^PACKAGE_VERSION=.*/PACKAGE_VERSION=\"$version\"/" "$top/dkms.conf" > "$scratch/tarv/dkms.conf"
find "$scratch/tarv" \( -name '*.o' -o -name '*.ko' -o -name '*.cmd' -o -name '*.mod*' \
	-o -name Module.symvers -o -name modules.order \) -delete
mv "$scratch/tarv" "$src"

log "tarv $version for $release"
dkms add -m tarv -v "$version" >&2
if ! dkms build -m tarv -v "$version" -k "$release" >&2; then
	cat "/var/lib/dkms/tarv/$version/build/make.log" >&2 || true
	die "build failed"
fi
dkms install -m tarv -v "$version" -k "$release" >&2

status=$(dkms status -m tarv -v "$version" -k "$release")
log "status: $status"
grep -q ': installed' <<<"$status" || die "dkms status does not say installed"

ko=$(modinfo -k "$release" -n tarv 2>/dev/null || true)
[[ -n $ko && -f $ko ]] || die "modinfo finds no installed tarv.ko for $release"
[[ $ko == /lib/modules/$release/updates/dkms/* ]] || die "tarv.ko resolves to $ko, not the dkms copy"
vermagic=$(modinfo -F vermagic "$ko")
[[ ${vermagic%% *} == "$release" ]] || die "vermagic '$vermagic' does not name $release"
depends=$(modinfo -F depends "$ko")
tr ',' '\n' <<<"$depends" | grep -qx tarv_testplat ||
	die "the stock-kernel form should depend on tarv_testplat (depends: '$depends')"
log "installed $ko, vermagic $vermagic"

dkms remove -m tarv -v "$version" --all >&2
[[ ! -e $ko ]] || die "$ko left behind after dkms remove"
log "ok"
