#!/usr/bin/env bash
# Compiles the module's vendor form (the router kernel's classification
# extension) against a stand-in tree, so that form cannot rot unnoticed, and
# checks what the result asks of its kernel.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
eval "$("$top/scripts/vendor-kdir.sh")"
out=$top/build/vendor/tarv

mkdir -p "$out/kcompat"
for f in "$top"/module/*; do [ -f "$f" ] && ln -sfn "$f" "$out/"; done
for f in "$top"/module/kcompat/*; do ln -sfn "$f" "$out/kcompat/"; done

# No override: the form must be detected from the tree.
make -s -C "$KDIR" M="$out" TARV_SRCROOT="$top" -j"$(nproc)" modules 2>&1 |
	grep -v 'Skipping BTF generation' >&2 || true
ko=$out/tarv.ko
[ -f "$ko" ] || { echo "vendor-check: build failed" >&2; exit 1; }

undef=$(nm "$ko" | awk '$1 == "U" { print $2 }')
for sym in nf_ct_ext_id_kova nf_ct_ext_id_vrel nf_kova_update_sc_ct nf_ct_interate; do
	grep -qx "$sym" <<<"$undef" || { echo "vendor-check: $sym not used" >&2; exit 1; }
done
if grep -q '^tarvtp_' <<<"$undef"; then
	echo "vendor-check: vendor form refers to the test platform" >&2; exit 1
fi
if modinfo -F depends "$ko" | tr ',' '\n' | grep -qx tarv_testplat; then
	echo "vendor-check: vendor form depends on tarv_testplat" >&2; exit 1
fi
echo "vendor-check: vendor form builds ($(modinfo -F vermagic "$ko" | cut -d' ' -f1)), uses the platform symbols"
