#!/usr/bin/env bash
# Makes a kernel build tree that looks like a router kernel carrying the
# flow classification extension, so the module's vendor form is compiled in
# CI: a copy of Debian's amd64 headers whose struct nf_conn has the
# ct_changed byte and whose Module.symvers exports the extension's symbols.
# Nothing built against it is ever loaded.
#
#   scripts/vendor-kdir.sh        prints KDIR=<tree>
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
release=$(apt-cache depends linux-headers-amd64 | sed -n 's/.*Depends: linux-headers-//p' | head -n1)
[ -n "$release" ] || { echo "vendor-kdir: cannot tell the linux-headers-amd64 release" >&2; exit 1; }
common=${release%-amd64}-common
src_arch=/usr/src/linux-headers-$release
src_common=/usr/src/linux-headers-$common
[ -d "$src_arch" ] && [ -d "$src_common" ] || {
	echo "vendor-kdir: $src_arch missing: install linux-headers-amd64" >&2; exit 1; }

out=$top/build/vendor-kdir
dst_arch=$out/linux-headers-$release
dst_common=$out/linux-headers-$common
stamp=$out/.stamp-$release

if [ ! -e "$stamp" ]; then
	rm -rf "$out"
	mkdir -p "$out"
	# Hard links keep the copy cheap; the files we change are replaced, not edited.
	cp -al "$src_common" "$dst_common"
	cp -a "$src_arch" "$dst_arch"
	for tree in "$dst_arch" "$dst_common"; do
		for link in scripts tools; do
			ln -sfn /usr/lib/linux-kbuild-6.1/$link "$tree/$link"
		done
	done
	sed -i "s|^include .*|include $dst_common/Makefile|" "$dst_arch/Makefile"

	h=$dst_common/include/net/netfilter/nf_conntrack.h
	sed 's|^\tstruct nf_ct_ext \*ext;$|&\n\n\t/* Flow classification: set when the platform must look again. */\n\tu8 ct_changed;|' \
		"$h" > "$h.new"
	grep -q 'u8 ct_changed;' "$h.new" || { echo "vendor-kdir: could not patch $h" >&2; exit 1; }
	rm -f "$h" && mv "$h.new" "$h"

	symvers=$dst_arch/Module.symvers
	cp --remove-destination "$src_arch/Module.symvers" "$symvers"
	for sym in nf_ct_ext_id_kova nf_ct_ext_id_vrel nf_kova_update_sc_ct nf_ct_interate; do
		printf '0x00000000\t%s\tvmlinux\tEXPORT_SYMBOL\t\n' "$sym" >> "$symvers"
	done
	touch "$stamp"
fi
echo "KDIR=$dst_arch"
