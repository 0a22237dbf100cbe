# SPDX-License-Identifier: GPL-2.0
# shellcheck shell=bash
# Sourced by the scripts that build kernel trees from source into the cache
# (scripts/debug-kernel.sh, scripts/linux49.sh).  The caller defines log().

# kernel_tree_check_config FRAGMENT CONFIG: every option of the fragment as
# it came out of olddefconfig; names each one that does not hold.
kernel_tree_check_config() {
  local fragment=$1 config=$2 line opt bad=0
  while IFS= read -r line; do
    if [[ $line =~ ^#\ (CONFIG_[A-Z0-9_]+)\ is\ not\ set$ ]]; then
      opt=${BASH_REMATCH[1]}
      if grep -q "^$opt=" "$config"; then
        log "fragment wants $opt off, .config has $(grep "^$opt=" "$config")"
        bad=1
      fi
    elif [[ $line =~ ^(CONFIG_[A-Z0-9_]+)= ]]; then
      if ! grep -qxF -- "$line" "$config"; then
        opt=${BASH_REMATCH[1]}
        log "fragment wants $line, .config has: $(grep -E "^$opt=|^# $opt is not set" "$config" || echo nothing)"
        bad=1
      fi
    fi
  done <"$fragment"
  return $bad
}

# kernel_tree_used BASE OTHER...: records that BASE was used now (call it
# under the cache's lock) and removes the OTHER trees that no run has used
# for 6 hours; a tree another checkout is still on stays.
kernel_tree_used() {
  local base=$1 other used
  shift
  touch "$base/.used"
  for other in "$@"; do
    other=${other%/}
    [[ -d $other && $other != "${base%/}" ]] || continue
    used=$other/.used
    [[ -e $used ]] || used=$other
    if [[ -n $(find "$used" -maxdepth 0 -mmin +360) ]]; then
      log "removing $other (unused for 6 hours)"
      rm -rf "$other"
    fi
  done
}
