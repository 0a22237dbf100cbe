#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Installs tarv: the module (kbuild's modules_install), tarvctl, its man page
# and bash completion, include/tarv.h, libtarv's headers, static and shared
# library, libtarv(3), its pkg-config files and CMake package, the licence
# texts and the API reference (generated from the headers when doxygen is
# there) under share/doc/tarv, and the boot integration: /etc/init.d/tarv
# for a busybox-style init and tarv.service for systemd.
#
# The module is built in its kova form, for a router kernel carrying the flow
# classification extension; everything is built before anything is
# installed, so a kernel without the extension stops the install with
# nothing installed.  Without KDIR, on a machine whose running kernel has no
# build tree, only the user-space parts are installed.
#
#   scripts/install.sh [--no-module] [--no-tools]
#
# Environment:
#   DESTDIR          staging root (default: none)
#   PREFIX           default /usr/local
#   LIBDIR           below PREFIX, default lib
#   KDIR             kernel build tree, default /lib/modules/$(uname -r)/build
#   ARCH, CROSS_COMPILE, UTHASH   passed to kbuild
#   TOOLS_BUILD_DIR  a CMake build of the tools to install from; default
#                    build/install-tools, configured and built when missing
#   CMAKE_ARGS       extra arguments for that configure (e.g. the toolchain file)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
DESTDIR=${DESTDIR:-}
PREFIX=${PREFIX:-/usr/local}
LIBDIR=${LIBDIR:-lib}
kdir_given=${KDIR:+1}
KDIR=${KDIR:-/lib/modules/$(uname -r)/build}
TOOLS_BUILD_DIR=${TOOLS_BUILD_DIR:-$top/build/install-tools}
module=1 tools=1
for a in "$@"; do
	case $a in
	--no-module) module=0 ;;
	--no-tools) tools=0 ;;
	-h|--help) sed -n '3,26p' "$0"; exit 0 ;;
	*) echo "install: unknown argument $a" >&2; exit 2 ;;
	esac
done
log() { echo "install: $*" >&2; }
root=$DESTDIR$PREFIX
# A build directory of this run's own: installs for two kernels may run at once.
mkdir -p "$top/build"
module_tmp=$(mktemp -d "$top/build/install-module.XXXXXX")
trap 'rm -rf "$module_tmp"' EXIT
module_out=$module_tmp/tarv
kmake=(make -C "$KDIR" ${ARCH:+ARCH=$ARCH} ${CROSS_COMPILE:+CROSS_COMPILE=$CROSS_COMPILE}
       ${UTHASH:+UTHASH=$UTHASH} TARV_SRCROOT="$top" TARV_PLATFORM=kova M="$module_out")

# The kova form: kbuild itself refuses a kernel without the extension and says why.
build_module() {
	rm -rf "$module_out"
	mkdir -p "$module_out"
	cp -a "$top/module/." "$module_out/"
	if ! "${kmake[@]}" modules >&2; then
		log "the module did not build for $KDIR: nothing installed"
		log "(scripts/install.sh --no-module installs the user-space parts alone)"
		exit 1
	fi
}

install_module() {
	"${kmake[@]}" ${DESTDIR:+INSTALL_MOD_PATH=$DESTDIR} modules_install >&2
}

build_tools() {
	local b=$TOOLS_BUILD_DIR
	# Configured once; built every time, so that what goes in matches the sources.
	if [[ ! -f $b/CMakeCache.txt ]]; then
		log "configuring the tools in $b"
		# shellcheck disable=SC2086
		cmake -S "$top" -B "$b" -DCMAKE_BUILD_TYPE=Release -DTARV_TESTS=OFF ${CMAKE_ARGS:-} >&2
	fi
	cmake --build "$b" -j"$(nproc)" --target tarvctl libtarv libtarv_shared >&2
	# tarv-classify where its libraries (nDPI, libnetfilter_queue) were found.
	if cmake --build "$b" --target help | grep -c " tarv-classify$" >/dev/null; then
		cmake --build "$b" -j"$(nproc)" --target tarv-classify >&2
	fi
	# libtarv-sim (the module's core on the simulated kernel) is for tests on the build machine.
	grep -q '^CMAKE_TOOLCHAIN_FILE:' "$b/CMakeCache.txt" || cmake --build "$b" -j"$(nproc)" --target libtarv_sim >&2
	rm -rf "$b/api"
	if command -v doxygen >/dev/null; then
		"$top/scripts/api-doc.sh" "$b/api" >&2
	else
		log "doxygen not found: the API reference (share/doc/tarv/api) is not installed (apt-get install doxygen)"
	fi
}

install_tools() {
	local b=$TOOLS_BUILD_DIR
	find_one() { find "$b" -name "$1" -type f -not -path '*/CMakeFiles/*' | head -n1; }
	local tarvctl static shared
	tarvctl=$(find_one tarvctl)
	static=$(find_one libtarv.a)
	shared=$(find_one 'libtarv.so.*.*.*')
	[[ -n $tarvctl && -n $static && -n $shared ]] || { log "tools not found in $b"; exit 1; }
	local version=${shared##*/libtarv.so.}
	[[ $version == "$(cat "$top/VERSION")" ]] ||
		{ log "libtarv in $b is version $version, not VERSION's: rebuild it"; exit 1; }

	install -D -m 0755 "$tarvctl" "$root/sbin/tarvctl"
	install -D -m 0644 "$top/doc/tarvctl.8" "$root/share/man/man8/tarvctl.8"
	install -D -m 0644 "$top/tools/tarvctl/tarvctl.bash-completion" \
		"$root/share/bash-completion/completions/tarvctl"
	install -D -m 0644 "$top/doc/libtarv.3" "$root/share/man/man3/libtarv.3"
	install -D -m 0644 "$top/doc/policy-format.md" "$root/share/doc/tarv/policy-format.md"
	# The texts the SPDX lines name, as the tree has them.
	(cd "$top" && find LICENSES -type f) | while read -r f; do
		install -D -m 0644 "$top/$f" "$root/share/doc/tarv/$f"
	done
	if [[ -d $b/api/html ]]; then
		mkdir -p "$root/share/doc/tarv/api"
		cp -R "$b/api/html/." "$root/share/doc/tarv/api/"
	fi
	# The boot integration calls tarvctl where it was just installed.
	mkdir -p "$DESTDIR/etc/init.d"
	sed "s|@SBINDIR@|$PREFIX/sbin|" "$top/init/tarv.init.in" > "$DESTDIR/etc/init.d/tarv"
	chmod 0755 "$DESTDIR/etc/init.d/tarv"
	install -D -m 0644 "$top/init/tarv.service" "$root/lib/systemd/system/tarv.service"
	local classify
	classify=$(find_one tarv-classify)
	if [[ -n $classify ]]; then
		install -D -m 0755 "$classify" "$root/sbin/tarv-classify"
		install -D -m 0644 "$top/doc/tarv-classify.8" "$root/share/man/man8/tarv-classify.8"
		sed "s|@SBINDIR@|$PREFIX/sbin|" "$top/init/tarv-classify.init.in" > "$DESTDIR/etc/init.d/tarv-classify"
		chmod 0755 "$DESTDIR/etc/init.d/tarv-classify"
		install -D -m 0644 "$top/init/tarv-classify.service" "$root/lib/systemd/system/tarv-classify.service"
		install -D -m 0644 "$top/tools/tarv-classify/classify.conf" "$DESTDIR/etc/tarv/classify.conf"
	fi
	install -D -m 0644 "$top/include/tarv.h" "$root/include/tarv.h"
	for h in "$top"/lib/include/libtarv/*.hpp "$top"/lib/include/libtarv/*.h; do
		install -D -m 0644 "$h" "$root/include/libtarv/$(basename "$h")"
	done
	install -D -m 0644 "$static" "$root/$LIBDIR/libtarv.a"
	install -D -m 0755 "$shared" "$root/$LIBDIR/libtarv.so.$version"
	ln -sfn "libtarv.so.$version" "$root/$LIBDIR/libtarv.so.${version%%.*}"
	ln -sfn "libtarv.so.${version%%.*}" "$root/$LIBDIR/libtarv.so"
	# Where pkg-config --static --libs libtarv finds the archive first (libtarv.pc.in).
	mkdir -p "$root/$LIBDIR/libtarv-static"
	ln -sfn ../libtarv.a "$root/$LIBDIR/libtarv-static/libtarv.a"
	mkdir -p "$root/$LIBDIR/pkgconfig"
	for pc in libtarv libtarv-libdir; do
		sed -e "s|@PREFIX@|$PREFIX|" -e "s|@LIBDIR@|$LIBDIR|" -e "s|@VERSION@|$version|" \
			"$top/lib/$pc.pc.in" > "$root/$LIBDIR/pkgconfig/$pc.pc"
	done
	local sim
	sim=$(find_one libtarv-sim.a)
	if [[ -n $sim ]]; then
		install -D -m 0644 "$sim" "$root/$LIBDIR/libtarv-sim.a"
		sed -e "s|@PREFIX@|$PREFIX|" -e "s|@LIBDIR@|$LIBDIR|" -e "s|@VERSION@|$version|" \
			"$top/lib/libtarv-sim.pc.in" > "$root/$LIBDIR/pkgconfig/libtarv-sim.pc"
	fi
	mkdir -p "$root/$LIBDIR/cmake/libtarv"
	for f in libtarv-config libtarv-config-version; do
		sed -e "s|@LIBDIR@|$LIBDIR|" -e "s|@VERSION@|$version|" "$top/lib/cmake/$f.cmake.in" \
			> "$root/$LIBDIR/cmake/libtarv/$f.cmake"
	done
	log "tools installed under $root"
}

no_tree=0
if [[ $module -eq 1 && ! -f $KDIR/Makefile ]]; then
	[[ -n $kdir_given ]] && { log "no kernel build tree at $KDIR: nothing installed"; exit 1; }
	# No KDIR and no build tree for the running kernel: the user-space parts alone.
	module=0 no_tree=1
fi

[[ $module -eq 1 ]] && build_module
[[ $tools -eq 1 ]] && build_tools
[[ $tools -eq 1 ]] && install_tools
[[ $module -eq 1 ]] && install_module
if [[ $no_tree -eq 1 ]]; then
	log "the running kernel ($(uname -r)) has no build tree at $KDIR: module not installed"
	log "to build and install it for a router kernel carrying the flow classification extension:"
	log "  make install KDIR=/path/to/kernel/build ARCH=mips CROSS_COMPILE=mipsel-openwrt-linux-"
	log "  (or scripts/install.sh --no-tools with the same variables; see README, Building for a router kernel)"
fi
log "done"
