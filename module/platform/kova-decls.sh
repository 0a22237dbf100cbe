#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
# Prints, one a line, which of the flow classification extension's
# declarations the kernel headers below the given include directories make
# themselves: kova_label, vrel_entry, nf_ct_ext_id_kova, nf_ct_ext_id_vrel,
# nf_kova_update_sc_ct, nf_ct_interate.  A declaration is a line that starts
# one (a structure definition, an extern variable, a prototype); mentions in
# comments or calls do not count.  Used by module/Kbuild.
id='[A-Za-z_][A-Za-z0-9_]*'
for dir in "$@"; do
	[ -d "$dir" ] && printf '%s\0' "$dir"
done | xargs -0 -r grep -rhoE --include='*.h' \
	-e "^[[:space:]]*struct[[:space:]]+(kova_label|vrel_entry)[[:space:]]*(\{|\$)" \
	-e "^[[:space:]]*extern[[:space:]]+($id[[:space:]]+)+(nf_ct_ext_id_kova|nf_ct_ext_id_vrel)[[:space:]]*;" \
	-e "^[[:space:]]*(extern[[:space:]]+)?($id[[:space:]*]+)+(nf_kova_update_sc_ct|nf_ct_interate)[[:space:]]*\(" \
	2>/dev/null |
	grep -oE 'kova_label|vrel_entry|nf_ct_ext_id_kova|nf_ct_ext_id_vrel|nf_kova_update_sc_ct|nf_ct_interate' |
	sort -u
