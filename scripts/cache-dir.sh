# SPDX-License-Identifier: GPL-2.0
# shellcheck shell=bash
# Sourced by the scripts that download or build kernels and guest userland.
# Sets TARV_CACHE: where those stay between runs and between clones, outside
# the checkout so that a fresh clone (CI) reuses what an earlier run made on
# the same machine.  TARV_CACHE=DIR names another place; the default is
# /var/cache/tarv, or build/cache in the checkout when that is not writable.
tarv_cache_dir() {
  local repo=$1
  if [[ -n ${TARV_CACHE:-} ]]; then
    :
  elif mkdir -p /var/cache/tarv 2>/dev/null && [[ -w /var/cache/tarv ]]; then
    TARV_CACHE=/var/cache/tarv
  else
    TARV_CACHE=$repo/build/cache
  fi
  mkdir -p "$TARV_CACHE"
  export TARV_CACHE
}
