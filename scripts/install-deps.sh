#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Installs every Debian package the build, unit tests, VM tests and demos need.
# Usage: scripts/install-deps.sh [EXTRA-PACKAGE...]
# Idempotent and quick when everything is present: dpkg-query only, plus an
# apt-get update when the lists are missing or older than 6 hours.
set -euo pipefail

PKGS=(
  g++ cmake make libgtest-dev libgmock-dev uthash-dev
  linux-headers-amd64 kmod
  # the VM harness: emulators, guest userland unpacking, initramfs, readelf, flock
  qemu-system-x86 qemu-system-mips
  busybox-static cpio gzip zstd xz-utils dpkg-dev binutils util-linux
  gcc-mipsel-linux-gnu g++-mipsel-linux-gnu libc6-dev-mipsel-cross
  conntrack
  libcli11-dev nlohmann-json3-dev dkms
  clang-14 libclang-rt-14-dev
  libbenchmark-dev libnetfilter-conntrack-dev
  linux-source-6.1 bc flex bison libelf-dev libssl-dev
  # the Linux 4.9 test kernel's platform patch; systemd-analyze for tarv.service
  patch systemd
  # install-check's pkg-config users; libtarv's API reference (scripts/api-doc.sh)
  pkgconf doxygen
  # scripts/kernel-lint.sh: sparse over the module's C files
  sparse
  # tarv-classify, the reference classifier: nDPI, NFQUEUE, found by pkg-config
  libndpi-dev libnetfilter-queue-dev pkg-config
  # the e2e suite's test certificate (the guest's clients and servers come as packages)
  openssl
)
# (busybox-static and conntrack are also fetched for the guest's arch by
# tests/vm/harness/mkinitramfs.sh; the host copies serve manual use.)
PKGS+=("$@")

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: must run as root" >&2
  exit 1
fi

# Wait for other apt users (parallel jobs, unattended upgrades) instead of failing.
APT_OPTS=(-o DPkg::Lock::Timeout=600 -o Acquire::Retries=3 -o Dpkg::Use-Pty=0)
export DEBIAN_FRONTEND=noninteractive

# mipsel is needed so that `apt-get download pkg:mipsel` finds the mipsel indexes.
need_update=0
if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
  dpkg --add-architecture mipsel
  need_update=1
fi

# Lists count as fresh when both arches' main indexes exist and are under 6 h old.
lists_fresh() {
  local arch f
  for arch in amd64 mipsel; do
    f=$(find /var/lib/apt/lists -maxdepth 1 -name "*_dists_bookworm_main_binary-${arch}_Packages*" -mmin -360 -print -quit 2>/dev/null)
    [[ -n $f ]] || return 1
  done
}
lists_fresh || need_update=1

missing=()
for p in "${PKGS[@]}"; do
  st=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [[ $st == installed ]] || missing+=("$p")
done

# The lists are also needed later by scripts/kernels.sh (apt-cache, apt-get download).
if [[ $need_update -eq 1 ]]; then
  apt-get "${APT_OPTS[@]}" update -qq
fi

if [[ ${#missing[@]} -gt 0 ]]; then
  echo "install-deps: installing ${missing[*]}"
  apt-get "${APT_OPTS[@]}" install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install-deps: all ${#PKGS[@]} packages present"
fi
