#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Runs dkms add, build, install and remove for tarv from a scratch copy of
# the sources under a version of its own, and checks the result:
#  - against Debian's stock headers (linux-headers-amd64: no flow
#    classification extension) the build fails, make.log says what is
#    missing, and nothing is installed;
#  - against the vendor stand-in tree (scripts/vendor-kdir.sh) of the same
#    release, dkms installs exactly tarv.ko, whose vermagic names that
#    release and which needs no test platform; dkms remove takes it away.
# Cleans up after itself.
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
[[ $base == "$(cat "$top/VERSION")" ]] || die "dkms.conf's PACKAGE_VERSION $base is not VERSION's $(cat "$top/VERSION")"
version="$base~check$$"
src=/usr/src/tarv-$version
scratch=$(mktemp -d)

cleanup() {
	dkms remove -m tarv -v "$version" --all >/dev/null 2>&1 || true
	rm -rf "$src" "/var/lib/dkms/tarv/$version" "$scratch"
	rmdir /var/lib/dkms/tarv 2>/dev/null || true
}
trap cleanup EXIT

# tarv's files below /lib/modules/$release, where dkms installs.
installed() { find "/lib/modules/$release" -name 'tarv*.ko*' 2>/dev/null | sort; }
before=$(installed)

# Only what the module build reads: no tests, no build/ tree, no git metadata.
mkdir -p "$scratch/tarv"
cp -a "$top/module" "$top/include" "$top/VERSION" "$scratch/tarv/"
sed "s/^PACKAGE_VERSION=.*/PACKAGE_VERSION=\"$version\"/" "$top/dkms.conf" > "$scratch/tarv/dkms.conf"
find "$scratch/tarv" \( -name '*.o' -o -name '*.ko' -o -name '*.cmd' -o -name '*.mod*' \
	-o -name Module.symvers -o -name modules.order \) -delete
mv "$scratch/tarv" "$src"
dkms add -m tarv -v "$version" >&2

# 1. Stock headers: refused.
log "tarv $version for $release (stock headers)"
if dkms build -m tarv -v "$version" -k "$release" >&2; then
	die "dkms built tarv against stock headers"
fi
make_log=/var/lib/dkms/tarv/$version/build/make.log
for says in 'no nf_kova_update_sc_ct in its Module.symvers' 'TARV_PLATFORM=testplat exists for the VM tests only'; do
	grep -q "$says" "$make_log" || { cat "$make_log" >&2; die "make.log does not say '$says'"; }
done
dkms install -m tarv -v "$version" -k "$release" >/dev/null 2>&1 && die "dkms installed tarv for stock headers"
[[ $(installed) == "$before" ]] || die "files left after the refused build: $(installed)"
log "stock headers: refused, make.log says why, nothing installed"

# 2. The vendor tree of the same release: exactly tarv.ko.
eval "$("$top/scripts/vendor-kdir.sh")"
log "tarv $version for $release (vendor tree $KDIR)"
if ! dkms build -m tarv -v "$version" -k "$release" --kernelsourcedir "$KDIR" >&2; then
	cat "$make_log" >&2
	die "build against the vendor tree failed"
fi
dkms install -m tarv -v "$version" -k "$release" >&2
status=$(dkms status -m tarv -v "$version" -k "$release")
log "status: $status"
grep -q ': installed' <<<"$status" || die "dkms status does not say installed"

ko=/lib/modules/$release/updates/dkms/tarv.ko
new=$(comm -13 <(echo "$before") <(installed) | sed '/^$/d')
[[ $new == "$ko"* && $(wc -l <<<"$new") -eq 1 ]] || die "dkms installed '$new', want exactly $ko"
ko=$new
vermagic=$(modinfo -F vermagic "$ko")
[[ ${vermagic%% *} == "$release" ]] || die "vermagic '$vermagic' does not name $release"
depends=$(modinfo -F depends "$ko")
tr ',' '\n' <<<"$depends" | grep -qx tarv_testplat && die "tarv.ko depends on the test platform ($depends)"
[[ $(modinfo -F version "$ko") == "$version" || $(modinfo -F version "$ko") == "$base" ]] ||
	die "tarv.ko's version is '$(modinfo -F version "$ko")'"
log "installed $ko, vermagic $vermagic, depends '$depends'"

dkms remove -m tarv -v "$version" --all >&2
[[ $(installed) == "$before" ]] || die "left behind after dkms remove: $(installed)"
log "ok"
