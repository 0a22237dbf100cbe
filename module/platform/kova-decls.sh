#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
#
#   kova-decls.sh MODULE_DIR CC [FLAGS...]
#
# Prints, one a line, which of the flow classification extension's
# declarations the kernel's headers make where the module's C layer sees
# them: kova_label, vrel_entry, nf_ct_ext_id_kova, nf_ct_ext_id_vrel,
# nf_kova_update_sc_ct, nf_ct_interate.  The kernel headers that
# tarv_linux.c and platform/kova.c include are run through the kernel's
# preprocessor with the kernel's flags, so a platform header counts only
# when those headers pull it in under the tree's configuration.  A
# declaration is a line that starts one (a structure definition, an extern
# variable, a prototype); calls and mentions do not count.  When the
# preprocessor fails, prints "tarv-probe-failed" and its first error line.
# Used by module/Kbuild.
dir=$1
shift
out=$(grep -h '^#include <' "$dir/tarv_linux.c" "$dir/platform/kova.c" | "$@" -E -P -x c - 2>&1 >/dev/null) || {
	echo "tarv-probe-failed: $(printf '%s\n' "$out" | grep -m1 -i 'error' || printf '%s\n' "$out" | head -n1)"
	exit 0
}
id='[A-Za-z_][A-Za-z0-9_]*'
grep -h '^#include <' "$dir/tarv_linux.c" "$dir/platform/kova.c" | "$@" -E -P -x c - 2>/dev/null |
	grep -oE \
	-e "^[[:space:]]*struct[[:space:]]+(kova_label|vrel_entry)[[:space:]]*(\{|\$)" \
	-e "^[[:space:]]*extern[[:space:]]+($id[[:space:]]+)+(nf_ct_ext_id_kova|nf_ct_ext_id_vrel)[[:space:]]*;" \
	-e "^[[:space:]]*(extern[[:space:]]+)?($id[[:space:]*]+)+(nf_kova_update_sc_ct|nf_ct_interate)[[:space:]]*\(" |
	grep -oE 'kova_label|vrel_entry|nf_ct_ext_id_kova|nf_ct_ext_id_vrel|nf_kova_update_sc_ct|nf_ct_interate' |
	sort -u
