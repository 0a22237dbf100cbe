#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Compiles the module's vendor form (the router kernel's classification
# extension) against stand-in trees (scripts/vendor-kdir.sh), so that form
# cannot rot unnoticed, and checks what the result asks of its kernel:
#   plain       the module declares the extension itself (the platform header
#               in the tree is not included by what the module includes)
#   decls       the tree's nf_conntrack.h pulls in the platform's own
#               declarations: the module must use them, not clash with them
#   bad-layout  the platform's label differs from the layout the module
#               relies on: the build must fail on the layout check
# and, where a linux-4.9.337 tarball is at hand (scripts/linux49.sh), the
# Linux 4.9 MIPS test kernel with the KOVA platform patched in, once with its
# declarations out of nf_conntrack.h's reach and once included by it.
# Every build is plain kbuild with the module's -Werror, with no form chosen
# on the command line: the form and the declarations are found in the tree.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
die() { echo "vendor-check: $*" >&2; exit 1; }

# build VARIANT [KVARS]: builds into build/vendor/VARIANT against the tree
# KVARS names (default: vendor-kdir.sh's VARIANT); the build's output is in $log.
build() {
	local variant=$1 kvars=${2:-} ARCH_MAKE='' CROSS_COMPILE=''
	[ -n "$kvars" ] || kvars=$("$top/scripts/vendor-kdir.sh" "$variant")
	eval "$kvars"
	out=$top/build/vendor/$variant
	log=$out.log
	rm -rf "$out"
	mkdir -p "$out"
	cp -as "$top/module/." "$out/"
	make -C "$KDIR" M="$out" TARV_SRCROOT="$top" ${ARCH_MAKE:+ARCH=$ARCH_MAKE} \
		${CROSS_COMPILE:+CROSS_COMPILE=$CROSS_COMPILE} -j8 modules >"$log" 2>&1
}

check_module() {
	local variant=$1 ko=$out/tarv.ko undef
	[ -f "$ko" ] || die "$variant: no tarv.ko"
	if grep -qi 'section mismatch' "$log"; then
		cat "$log" >&2
		die "$variant: section mismatch: start or stop code called from elsewhere"
	fi
	undef=$(nm "$ko" | awk '$1 == "U" { print $2 }')
	for sym in nf_ct_ext_id_kova nf_ct_ext_id_vrel nf_kova_update_sc_ct nf_ct_interate; do
		grep -qx "$sym" <<<"$undef" || die "$variant: $sym not used"
	done
	if grep -q '^tarvtp_' <<<"$undef"; then
		die "$variant: vendor form refers to the test platform"
	fi
	if modinfo -F depends "$ko" | tr ',' '\n' | grep -qx tarv_testplat; then
		die "$variant: vendor form depends on tarv_testplat"
	fi
	[ "$(modinfo -F version "$ko")" = "$(cat "$top/VERSION")" ] ||
		die "$variant: module version '$(modinfo -F version "$ko")' is not VERSION's"
}

# Which platform declarations the C layer was compiled with.
decl_flags() {
	grep -ho 'TARV_PLATFORM_HAS_[A-Z_]*' "$out/.tarv_linux.o.cmd" "$out/platform/.kova.o.cmd" | sort -u | tr '\n' ' '
}

build plain || { cat "$log" >&2; die "plain: build failed"; }
check_module plain
[ -z "$(decl_flags)" ] || die "plain: the tree declares nothing, yet the build assumed $(decl_flags)"
echo "vendor-check: plain tree: vendor form builds ($(modinfo -F vermagic "$out/tarv.ko" | cut -d' ' -f1)), own declarations"

build decls || { cat "$log" >&2; die "decls: build failed"; }
check_module decls
want="TARV_PLATFORM_HAS_KOVA_LABEL TARV_PLATFORM_HAS_NF_CT_EXT_ID_KOVA TARV_PLATFORM_HAS_NF_CT_EXT_ID_VREL TARV_PLATFORM_HAS_NF_CT_INTERATE TARV_PLATFORM_HAS_NF_KOVA_UPDATE_SC_CT TARV_PLATFORM_HAS_VREL_ENTRY "
[ "$(decl_flags)" = "$want" ] || die "decls: built with '$(decl_flags)', want '$want'"
echo "vendor-check: tree with the platform's declarations: vendor form builds on them"

if "$top/scripts/linux49.sh" --tarball >/dev/null 2>&1; then
	# The none tree is the one the VM suites boot; the header tree is only
	# built against, so it is prepared for modules and no more.
	for decls in none header; do
		build49=full
		[ $decls = header ] && build49=headers
		kvars=$(TARV_LINUX49_DECLS=$decls TARV_LINUX49_BUILD=$build49 "$top/scripts/linux49.sh") ||
			die "linux49-$decls: no kernel tree"
		build "linux49-$decls" "$kvars" || { cat "$log" >&2; die "linux49-$decls: build failed"; }
		check_module "linux49-$decls"
		if [ $decls = none ]; then
			[ -z "$(decl_flags)" ] || die "linux49-none: the tree declares nothing, yet the build assumed $(decl_flags)"
		else
			[ "$(decl_flags)" = "$want" ] || die "linux49-header: built with '$(decl_flags)', want '$want'"
		fi
		echo "vendor-check: Linux 4.9 MIPS, platform declarations $decls: vendor form builds ($(modinfo -F vermagic "$out/tarv.ko" | cut -d' ' -f1))"
	done
elif [ "${TARV_REQUIRE_LINUX49:-0}" = 1 ]; then
	"$top/scripts/linux49.sh" --tarball >/dev/null || true
	die "the Linux 4.9 trees are required (TARV_REQUIRE_LINUX49=1)"
else
	echo "vendor-check: skipped the Linux 4.9 trees: $("$top/scripts/linux49.sh" --tarball 2>&1 | sed 's/^linux49: //')"
fi

if build bad-layout; then
	die "bad-layout: built against a label whose os and flags bytes are swapped"
fi
grep -q 'BUILD_BUG_ON failed: offsetof(struct kova_label, os) != 8' "$log" ||
	{ cat "$log" >&2; die "bad-layout: failed, but not on the label layout check"; }
echo "vendor-check: a platform label of another layout is refused at build time"
