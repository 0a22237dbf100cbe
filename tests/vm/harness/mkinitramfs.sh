#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Builds a gzip'd newc initramfs that boots a Debian test kernel straight into
# a test suite and reports its exit code as the line "TARV-VM-EXIT <rc>".
#
# Usage: mkinitramfs.sh --arch x86_64|mipsel [-o OUT.cpio.gz]
#          [--kmod NAME]...        Debian kernel module plus its dependencies,
#                                  insmod'ed at boot in dependency order
#          [--file SRC:DEST]...    file or directory copied to DEST in the guest
#          [--conntrack]           Debian's conntrack CLI with its libraries
#          [--pkg NAME]...         a Debian package of the guest's arch (with its
#                                  dependencies) for --bin and --elf to draw on
#          [--bin PATH]...         an ELF of those packages (e.g. usr/bin/curl),
#                                  copied to its own path with its libraries
#          [--elf SRC:DEST]...     an ELF built here, copied to DEST with the
#                                  libraries it needs from those packages
#          [--suite 'CMD']         shell command the guest runs (default: true)
# Prints the path of the image on stdout.
# The guest's userland (busybox, conntrack) comes from Debian packages of the
# guest's architecture, fetched with apt-get download and cached in
# $TARV_CACHE (scripts/cache-dir.sh).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../../.." && pwd)

usage() { awk 'NR > 1 && !/^#/ { exit } /SPDX-License-Identifier/ { next } NR > 1 { sub(/^# ?/, ""); print }' "${BASH_SOURCE[0]}" >&2; exit 2; }
die() { echo "mkinitramfs: $*" >&2; exit 1; }
log() { echo "mkinitramfs[$ARCH]: $*" >&2; }

ARCH='' OUT='' SUITE=true CONNTRACK=0
KMODS=() FILES=() XPKGS=() XBINS=() XELFS=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --arch) ARCH=${2:?}; shift 2 ;;
    -o|--output) OUT=${2:?}; shift 2 ;;
    --kmod) KMODS+=("${2:?}"); shift 2 ;;
    --file) FILES+=("${2:?}"); shift 2 ;;
    --conntrack) CONNTRACK=1; shift ;;
    --pkg) XPKGS+=("${2:?}"); shift 2 ;;
    --bin) XBINS+=("${2:?}"); shift 2 ;;
    --elf) XELFS+=("${2:?}"); shift 2 ;;
    --suite) SUITE=${2:?}; shift 2 ;;
    -h|--help) usage ;;
    *) echo "mkinitramfs: unknown argument $1" >&2; usage ;;
  esac
done
case $ARCH in
  x86_64) DEBARCH=amd64 TRIPLET=x86_64-linux-gnu ;;
  mipsel) DEBARCH=mipsel TRIPLET=mipsel-linux-gnu ;;
  *) echo "mkinitramfs: --arch x86_64|mipsel is required" >&2; usage ;;
esac
[[ -n $OUT ]] || OUT=$REPO/build/vm/$ARCH/initramfs.cpio.gz
mkdir -p "$(dirname "$OUT")"
OUT=$(cd "$(dirname "$OUT")" && pwd)/$(basename "$OUT")

# shellcheck source=scripts/cache-dir.sh
. "$REPO/scripts/cache-dir.sh"
tarv_cache_dir "$REPO"
# Own binary package cache: this machine keeps none, and a rebuild costs ~2 s a call.
mkdir -p "$TARV_CACHE/apt"
APT_OPTS=(-q -o "Dir::Cache::pkgcache=$TARV_CACHE/apt/pkgcache.bin" -o Dir::Cache::srcpkgcache=
          -o APT::Sandbox::User=root -o Acquire::Retries=3)

# ---------------------------------------------------------------- userland
# Debian packages of the guest's arch, unpacked together into one tree.
USERLAND=$REPO/build/userland/$ARCH
mkdir -p "$USERLAND/debs"

# Fetches PKG... (recursively with their Depends) for the guest arch and unpacks
# them into $USERLAND/root; reused while the set of name=version is unchanged.
userland_fetch() {
  local want=() pkgs list stamp=$USERLAND/root/.tarv-packages p f name ver
  for p in "$@"; do want+=("$p:$DEBARCH"); done
  # The whole dependency closure: the libraries a binary needs come from there.
  mapfile -t pkgs < <(apt-cache "${APT_OPTS[@]}" depends --recurse --no-recommends --no-suggests \
      --no-conflicts --no-breaks --no-replaces --no-enhances "${want[@]}" | grep -v '^[ <]' | sort -u)
  [[ ${#pkgs[@]} -gt 0 ]] || die "apt-cache resolves nothing for ${want[*]}; run scripts/install-deps.sh"
  # The closure names some packages without an architecture (the build
  # machine's version, or one for all architectures): take every name at the
  # guest's architecture, and leave out those built for all (no binaries).
  local q=()
  for p in "${pkgs[@]}"; do q+=("${p%%:*}:$DEBARCH"); done
  mapfile -t q < <(printf '%s\n' "${q[@]}" | sort -u)
  list=$({ apt-cache "${APT_OPTS[@]}" show --no-all-versions "${q[@]}" 2>/dev/null || true; } |
         awk '/^Package:/ { n = $2 } /^Version:/ { v = $2 } /^Architecture:/ { a = $2 }
              /^$/ { if (n != "" && a != "all") print n "=" v; n = "" }
              END { if (n != "" && a != "all") print n "=" v }' | sort -u)
  if [[ -f $stamp && $(cat "$stamp") == "$list" ]]; then
    return 0
  fi
  log "fetching $(echo "$list" | tr '\n' ' ')"
  local tmp=$USERLAND/.unpack.$$
  rm -rf "$tmp"
  mkdir -p "$tmp"
  # One apt-get call for all missing .debs; each is then unpacked into the tree.
  local missing=() debs=()
  while IFS='=' read -r name ver; do
    # Debian file names write an epoch's colon as %3a.
    f=$USERLAND/debs/${name}_${ver/:/%3a}_
    if compgen -G "$f*.deb" >/dev/null; then debs+=("$f"); else missing+=("$name:$DEBARCH=$ver"); debs+=("$f"); fi
  done <<<"$list"
  if [[ ${#missing[@]} -gt 0 ]]; then
    (cd "$USERLAND/debs" && apt-get "${APT_OPTS[@]}" download "${missing[@]}" >&2)
  fi
  for f in "${debs[@]}"; do
    compgen -G "$f*.deb" >/dev/null || die "download of $(basename "$f") failed"
    dpkg -x "$(compgen -G "$f*.deb" | head -n1)" "$tmp"
  done
  echo "$list" >"$tmp/.tarv-packages"
  rm -rf "$USERLAND/root"
  mv "$tmp" "$USERLAND/root"
}

# Finds a shared object by soname in the unpacked tree, as the guest's loader would.
find_lib() {
  local d
  for d in lib/$TRIPLET usr/lib/$TRIPLET lib usr/lib lib64 usr/lib64; do
    if [[ -e $USERLAND/root/$d/$1 ]]; then echo "$d/$1"; return 0; fi
  done
  return 1
}

# Copies an ELF of the unpacked tree into the image with its interpreter and
# the closure of its DT_NEEDED libraries, each at the path it has in Debian.
# With a second argument, the ELF is that file from outside the tree and goes
# to the image's path $1.
add_elf() {
  local rel=$1 queue=("$1") seen=" " cur interp lib path src=${2:-}
  if [[ -n $src ]]; then
    mkdir -p "$STAGE/$(dirname "$rel")"
    cp -L "$src" "$STAGE/$rel"
    interp=$(readelf -l "$src" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
    queue=()
    for lib in $(readelf -d "$src" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      path=$(find_lib "$lib") || die "$src needs $lib, which no unpacked package has (--pkg)"
      queue+=("$path")
    done
  else
    interp=$(readelf -l "$USERLAND/root/$rel" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
  fi
  if [[ -n $interp ]]; then
    mkdir -p "$STAGE$(dirname "$interp")"
    cp -L "$USERLAND/root$interp" "$STAGE$interp"
  fi
  while [[ ${#queue[@]} -gt 0 ]]; do
    cur=${queue[0]}; queue=("${queue[@]:1}")
    [[ $seen == *" $cur "* ]] && continue
    seen+="$cur "
    mkdir -p "$STAGE/$(dirname "$cur")"
    cp -L "$USERLAND/root/$cur" "$STAGE/$cur"
    for lib in $(readelf -d "$USERLAND/root/$cur" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      path=$(find_lib "$lib") || die "$cur needs $lib, which no unpacked package has"
      queue+=("$path")
    done
  done
}

# ---------------------------------------------------------------- kernel modules
# Resolves names to .ko files through modules.dep, with softdep "pre:" modules
# (libcrc32c wants crc32c) and aliases, in the order they must be loaded.
MOD_ORDER=()
declare -A MOD_DONE=()
norm() { echo "${1//-/_}"; }

mod_path() {   # NAME -> path relative to lib/modules/KRELEASE, or nothing
  local n
  n=$(norm "$1")
  awk -F: -v n="$n" '{ b = $1; sub(/.*\//, "", b); sub(/\.ko(\.[a-z]+)?$/, "", b); gsub(/-/, "_", b); if (b == n) { print $1; exit } }' "$MODDIR/modules.dep"
}

mod_alias() {  # ALIAS -> module names; a *_generic one first (it needs no CPU feature)
  awk -v a="$1" '$1 == "alias" && $2 == a { print $3 }' "$MODDIR/modules.alias" |
    awk '{ if ($0 ~ /_generic$/) print 0, $0; else print 1, $0 }' | sort -s -k1,1 | awk '{ print $2 }'
}

mod_builtin() {
  local n
  n=$(norm "$1")
  [[ -f $MODDIR/modules.builtin ]] && sed 's#.*/##; s#\.ko$##; s#-#_#g' "$MODDIR/modules.builtin" | grep -qx "$n"
}

mod_visit() {
  local name path n dep soft s
  name=$1
  path=$(mod_path "$name")
  if [[ -z $path ]]; then
    mod_builtin "$name" && return 0
    # Not a file name: try it as an alias (softdeps name e.g. "crc32c").
    local real
    real=$(mod_alias "$name" | head -n1)
    [[ -n $real ]] || die "no module $name in $MODDIR (not in modules.dep, modules.builtin or modules.alias)"
    mod_visit "$real"
    return 0
  fi
  n=$(norm "$(basename "${path%%.ko*}")")
  [[ -n ${MOD_DONE[$n]:-} ]] && return 0
  MOD_DONE[$n]=visiting
  soft=$(awk -v n="$n" '$1 == "softdep" { m = $2; gsub(/-/, "_", m); if (m == n) { pre = 0; for (i = 3; i <= NF; i++) { if ($i == "pre:") pre = 1; else if ($i == "post:") pre = 0; else if (pre) print $i } } }' "$MODDIR/modules.softdep" 2>/dev/null || true)
  for s in $soft; do mod_visit "$s"; done
  local deps
  read -r -a deps < <(awk -F: -v p="$path" '$1 == p { print $2 }' "$MODDIR/modules.dep")  || true
  for dep in ${deps[@]+"${deps[@]}"}; do mod_visit "$(basename "${dep%%.ko*}")"; done
  MOD_DONE[$n]=finished
  MOD_ORDER+=("$n:$path")
}

# ---------------------------------------------------------------- staging
mkdir -p "$REPO/build/vm"
STAGE=$(mktemp -d "$REPO/build/vm/.stage.XXXXXX")
trap 'rm -rf "$STAGE"' EXIT
mkdir -p "$STAGE"/{bin,sbin,usr/bin,usr/sbin,etc/tarv,proc,sys,dev,tmp,run,root,lib/modules/tarv}

pkgs=(busybox-static)
[[ $CONNTRACK -eq 1 ]] && pkgs+=(conntrack)
pkgs+=(${XPKGS[@]+"${XPKGS[@]}"})
# Parallel builds share the unpacked tree: one fetches, the others wait.
exec 9>"$USERLAND/.lock"
flock 9
userland_fetch "${pkgs[@]}"
cp "$USERLAND/root/bin/busybox" "$STAGE/bin/busybox"

if [[ $CONNTRACK -eq 1 ]]; then
  add_elf usr/sbin/conntrack
  # conntrack names protocols through getprotobyname(); give it the usual ones.
  cat >"$STAGE/etc/protocols" <<'PROTO'
ip 0 IP
icmp 1 ICMP
igmp 2 IGMP
tcp 6 TCP
udp 17 UDP
ipv6 41 IPv6
gre 47 GRE
ipv6-icmp 58 IPv6-ICMP
sctp 132 SCTP
udplite 136 UDPLite
dccp 33 DCCP
PROTO
fi

for b in ${XBINS[@]+"${XBINS[@]}"}; do
  [[ -e $USERLAND/root/$b ]] || die "--bin $b: no such file in the unpacked packages"
  add_elf "$b"
done
for spec in ${XELFS[@]+"${XELFS[@]}"}; do
  [[ $spec == *:/* ]] || die "--elf wants SRC:/ABSOLUTE/DEST, got $spec"
  add_elf "${spec#*:}" "${spec%%:*}"
done

: >"$STAGE/etc/tarv/modules"
if [[ ${#KMODS[@]} -gt 0 ]]; then
  eval "$("$REPO/scripts/kernels.sh" "$ARCH")"
  MODDIR=$MODROOT/lib/modules/$KRELEASE
  for m in "${KMODS[@]}"; do mod_visit "$m"; done
  for e in "${MOD_ORDER[@]}"; do
    n=${e%%:*} path=${e#*:}
    # busybox insmod takes plain ELF: unpack compressed modules here.
    case $path in
      *.ko.xz) xz -dc "$MODDIR/$path" >"$STAGE/lib/modules/tarv/$n.ko" ;;
      *.ko.zst) zstd -qdc "$MODDIR/$path" >"$STAGE/lib/modules/tarv/$n.ko" ;;
      *.ko.gz) gzip -dc "$MODDIR/$path" >"$STAGE/lib/modules/tarv/$n.ko" ;;
      *) cp "$MODDIR/$path" "$STAGE/lib/modules/tarv/$n.ko" ;;
    esac
    echo "$n" >>"$STAGE/etc/tarv/modules"
  done
  log "modules in load order: $(tr '\n' ' ' <"$STAGE/etc/tarv/modules")"
fi

for spec in "${FILES[@]}"; do
  src=${spec%%:*} dest=${spec#*:}
  [[ $spec == *:* && -n $src && $dest == /* ]] || die "--file wants SRC:/ABSOLUTE/DEST, got $spec"
  [[ -e $src ]] || die "--file source $src does not exist"
  mkdir -p "$STAGE$(dirname "$dest")"
  cp -a -L "$src" "$STAGE$dest"
done

printf '%s\n' "$SUITE" >"$STAGE/etc/tarv/suite"
printf 'TARV_ARCH=%s\n' "$ARCH" >"$STAGE/etc/tarv/env"

cat >"$STAGE/init" <<'INIT'
#!/bin/busybox sh
# tarv test VM init: set up a minimal system, load modules, run the suite,
# report its exit code on the console and power off.
/bin/busybox --install -s
export PATH=/sbin:/bin:/usr/sbin:/usr/bin HOME=/root
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
# Without a /dev/console in the archive the kernel gave us no stdio.
exec </dev/console >/dev/console 2>&1
ip link set lo up
# busybox modinfo opens the running kernel's modules.dep even when given a
# path; a kernel with everything built in ships none.
mkdir -p "/lib/modules/$(uname -r)"
[ -e "/lib/modules/$(uname -r)/modules.dep" ] || : >"/lib/modules/$(uname -r)/modules.dep"
. /etc/tarv/env
export TARV_ARCH
echo "TARV-VM: kernel $(uname -r), $(grep -c ^processor /proc/cpuinfo) cpu(s)"
rc=0
for m in $(cat /etc/tarv/modules); do
  if ! insmod "/lib/modules/tarv/$m.ko"; then
    echo "TARV-VM: insmod $m failed"
    rc=125
    break
  fi
done
if [ "$rc" -eq 0 ]; then
  (cd /root && sh /etc/tarv/suite)
  rc=$?
fi
echo "TARV-VM-EXIT $rc"
sync
poweroff -f
INIT
chmod 755 "$STAGE/init"
# The kernel opens /dev/console before devtmpfs is up; make it when we can.
mknod -m 600 "$STAGE/dev/console" c 5 1 2>/dev/null || true

(cd "$STAGE" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -6 -n >"$OUT.tmp"
mv "$OUT.tmp" "$OUT"
flock -u 9
log "$(du -h "$OUT" | cut -f1) $OUT"
echo "$OUT"
