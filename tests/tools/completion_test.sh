#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# The bash completion offers the verbs and options tarvctl has.
#   completion_test.sh COMPLETION_FILE
set -u
# What bash-completion's _init_completion would set from COMP_WORDS.
_init_completion() { words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; cur=${words[cword]}; prev=${words[cword - 1]}; }
_filedir() { :; }
complete() { :; }
# shellcheck disable=SC1090
source "$1"
fail=0
offers() {
	local want=$1
	shift
	COMP_WORDS=(tarvctl "$@")
	COMP_CWORD=$#
	COMPREPLY=()
	_tarvctl
	for w in $want; do
		[[ " ${COMPREPLY[*]} " == *" $w "* ]] || { echo "FAIL: tarvctl $* -> '${COMPREPLY[*]}' lacks $w"; fail=1; }
	done
}
offers "set list save restore sync check test flow reeval flows explain --wait --names --ethers --flows-listing --version" ''
offers "--blocked --mac --iface --app --group --set --summary -o -n" flows ''
offers "plain json" flows -o ''
offers "--mac --iface -f -n" explain -
offers "tcp udp icmp" explain ''
offers "create mode delete add del" set ''
offers "--exist --no-reeval" set create 3 --
offers "--no-reeval" set add 3 apps 1 --
offers "deny allow active inactive" set mode 3 ''
offers "apps groups ifaces macs" set del 3 ''
offers "--replace --merge -f" restore ''
offers "--allow-empty --dry-run --quiet" sync ''
offers "-f --quiet" check ''
offers "app attrs os done control" flow ''
offers "icmpv6 gre none" flow done ''
# Set ids come from the listing tarvctl reads: $TARV_LISTING or --listing.
listing=$(mktemp)
trap 'rm -f "$listing"' EXIT
printf 'Set 3, deny, active\n -> Applications\n    7\n\n -> Groups\n\n -> Interfaces\n\n -> MACs\n\n' >"$listing"
printf 'Set 41, allow, inactive\n -> Applications\n\n -> Groups\n\n -> Interfaces\n\n -> MACs\n\n' >>"$listing"
export TARV_LISTING=$listing
offers "3 41" set add ''
offers "3 41" set mode ''
offers "3 41" list ''
offers "3 41" test ''
unset TARV_LISTING
offers "3 41" --listing "$listing" set delete ''
COMP_WORDS=(tarvctl --listing "$listing" set create '') COMP_CWORD=5 COMPREPLY=()
_tarvctl
[[ ${#COMPREPLY[@]} -eq 0 ]] || { echo "FAIL: set create offers running ids: ${COMPREPLY[*]}"; fail=1; }
# Names from the catalog and the ethers file.
TARV_NAMES=$(mktemp) TARV_ETHERS=$(mktemp)
export TARV_NAMES TARV_ETHERS
printf '# names\napp 1001 youtube # the site\ngroup 1 video\niface 4 lan1\n' >"$TARV_NAMES"
printf '02:11:22:33:44:55 tablet\n' >"$TARV_ETHERS"
offers "youtube" set add 3 apps ''
offers "video" set del 3 groups ''
offers "tablet" set add 3 macs ''
offers "lan1" flows --iface ''
offers "video" explain --group ''
rm -f "$TARV_NAMES" "$TARV_ETHERS"
[[ $fail -eq 0 ]] && echo "completion_test: every verb and option offered"
exit $fail
