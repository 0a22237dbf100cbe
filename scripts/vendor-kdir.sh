#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Makes a kernel build tree that looks like a router kernel carrying the
# flow classification extension, so the module's vendor form is compiled in
# CI: a copy of Debian's amd64 headers whose struct nf_conn has the
# ct_changed byte and whose Module.symvers exports the extension's symbols.
# Nothing built against it is ever loaded.
#
#   scripts/vendor-kdir.sh [VARIANT]      prints KDIR=<tree>
#
# Variants:
#   plain        (default) nf_conntrack.h declares nothing of the extension
#                but ct_changed: the module declares the records and calls
#                itself.  The platform's header (below) is in the tree, but
#                only the platform's own code would include it
#   decls        nf_conntrack.h includes nf_conntrack_kova.h, which declares
#                the records, the id variables and the calls the platform's
#                way (other spellings, a void nf_kova_update_sc_ct, a longer
#                device record)
#   bad-layout   as decls, but the label's os and flags bytes swapped: the
#                module's layout checks must refuse it
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
variant=${1:-plain}
case $variant in
plain|decls|bad-layout) ;;
*) sed -n '9,21p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac
release=$(apt-cache depends linux-headers-amd64 | sed -n 's/.*Depends: linux-headers-//p' | head -n1)
[ -n "$release" ] || { echo "vendor-kdir: cannot tell the linux-headers-amd64 release" >&2; exit 1; }
common=${release%-amd64}-common
src_arch=/usr/src/linux-headers-$release
src_common=/usr/src/linux-headers-$common
[ -d "$src_arch" ] && [ -d "$src_common" ] || {
	echo "vendor-kdir: $src_arch missing: install linux-headers-amd64" >&2; exit 1; }

out=$top/build/vendor-kdir/$variant
dst_arch=$out/linux-headers-$release
dst_common=$out/linux-headers-$common
stamp=$out/.stamp-$release-$(sha256sum "$0" | cut -c1-12)

# The platform's own header, as a vendor might write it.
platform_header() {
	local os=os flags=flags
	[ "$variant" = bad-layout ] && os=flags flags=os
	cat <<EOT
/* SPDX-License-Identifier: GPL-2.0 */
/* Flow classification extension: per-flow label and device record. */
#ifndef _NF_CONNTRACK_KOVA_H
#define _NF_CONNTRACK_KOVA_H

#include <linux/types.h>
#include <linux/if_ether.h>

struct nf_conn;

#define KOVA_F_DONE	(1 << 0)
#define KOVA_F_CONTROL	(1 << 1)
#define KOVA_F_BLOCKED	(1 << 2)

struct kova_label {
	__u32 app;
	__u32 group;
	__u8 $os;
	__u8 $flags;
	__u8 attrs[6];
};

struct vrel_entry
{
	__s32 id;
	__s32 iface;
	__u8 mac[ETH_ALEN];
	__u16 vlan;
};

extern u8 nf_ct_ext_id_kova;
extern u8 nf_ct_ext_id_vrel;

void nf_kova_update_sc_ct(struct nf_conn *ct);
extern void nf_ct_interate(int (*iter)(struct nf_conn *ct, void *data),
			   void *data);

#endif /* _NF_CONNTRACK_KOVA_H */
EOT
}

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
	platform_header > "$dst_common/include/net/netfilter/nf_conntrack_kova.h"
	if [ "$variant" != plain ]; then
		sed -i 's|^#include <net/netfilter/nf_conntrack_tuple.h>$|&\n#include <net/netfilter/nf_conntrack_kova.h>|' "$h.new"
		grep -q 'nf_conntrack_kova.h' "$h.new" || { echo "vendor-kdir: could not patch $h" >&2; exit 1; }
	fi
	rm -f "$h" && mv "$h.new" "$h"

	symvers=$dst_arch/Module.symvers
	cp --remove-destination "$src_arch/Module.symvers" "$symvers"
	for sym in nf_ct_ext_id_kova nf_ct_ext_id_vrel nf_kova_update_sc_ct nf_ct_interate; do
		printf '0x00000000\t%s\tvmlinux\tEXPORT_SYMBOL\t\n' "$sym" >> "$symvers"
	done
	touch "$stamp"
fi
echo "KDIR=$dst_arch"
