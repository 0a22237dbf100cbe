#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# `make install` into staging roots:
#  - against Debian's stock headers (no flow classification extension) it
#    refuses, says what is missing, and installs nothing;
#  - with no KDIR on a machine whose running kernel has no build tree it
#    installs the user-space parts and says how to build the module;
#  - against the vendor stand-in tree (scripts/vendor-kdir.sh) it installs
#    exactly the module, the tools, headers, library, man page and completion;
#    then a classifier is built against the staged header and library through
#    pkg-config, as a user of libtarv would.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
base=$top/build/install-check
release=$(apt-cache depends linux-headers-amd64 | sed -n 's/.*Depends: linux-headers-//p' | head -n1)
die() { echo "install-check: $*" >&2; exit 1; }
rm -rf "$base"
mkdir -p "$base"

# staged ROOT: every file and link below ROOT, relative, sorted.
staged() { [ -d "$1" ] && (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort) || true; }

userspace=(usr/sbin/tarvctl usr/share/man/man8/tarvctl.8 usr/share/bash-completion/completions/tarvctl
	   usr/share/doc/tarv/policy-format.md usr/include/tarv.h
	   usr/lib/libtarv.a "usr/lib/libtarv.so.$(cat "$top/VERSION")" usr/lib/libtarv.so.0 usr/lib/libtarv.so
	   usr/lib/pkgconfig/libtarv.pc usr/lib/libtarv-sim.a usr/lib/pkgconfig/libtarv-sim.pc
	   usr/lib/cmake/libtarv/libtarv-config.cmake
	   usr/lib/cmake/libtarv/libtarv-config-version.cmake etc/init.d/tarv usr/lib/systemd/system/tarv.service)
for h in "$top"/lib/include/libtarv/*.hpp "$top"/lib/include/libtarv/*.h; do userspace+=("usr/include/libtarv/$(basename "$h")"); done
# tarv-classify, where its libraries are (scripts/install-deps.sh installs them).
if pkg-config --exists libndpi libnetfilter_queue libnetfilter_conntrack; then
	userspace+=(usr/sbin/tarv-classify etc/init.d/tarv-classify usr/lib/systemd/system/tarv-classify.service
		    etc/tarv/classify.conf)
fi

# 1. A stock kernel: refused before anything is installed.
stage=$base/stock
if DESTDIR=$stage PREFIX=/usr KDIR=/usr/src/linux-headers-$release "$top/scripts/install.sh" \
	>"$stage.log" 2>&1; then
	die "install against stock headers succeeded"
fi
[ -z "$(staged "$stage")" ] || die "install against stock headers left files: $(staged "$stage" | tr '\n' ' ')"
for says in 'no nf_kova_update_sc_ct in its Module.symvers' 'no ct_changed in' \
	    'TARV_PLATFORM=testplat exists for the VM tests only' 'nothing installed'; do
	grep -q "$says" "$stage.log" || { cat "$stage.log" >&2; die "the refusal does not say '$says'"; }
done
echo "install-check: stock headers: refused, nothing installed"

# 2. No KDIR, and the running kernel has no build tree.
stage=$base/no-tree
mkdir -p "$base/bin"
printf '#!/bin/sh\n[ "$1" = -r ] && { echo 0.0.0-tarv-no-tree; exit 0; }\nexec /bin/uname "$@"\n' > "$base/bin/uname"
chmod +x "$base/bin/uname"
env -u KDIR PATH="$base/bin:$PATH" DESTDIR=$stage PREFIX=/usr "$top/scripts/install.sh" >"$stage.log" 2>&1 ||
	{ cat "$stage.log" >&2; die "install without a kernel build tree failed"; }
diff <(printf '%s\n' "${userspace[@]}" | sort) <(staged "$stage") >&2 ||
	die "install without a kernel build tree did not install exactly the user-space parts"
grep -q 'make install KDIR=' "$stage.log" || { cat "$stage.log" >&2; die "no word on how to build the module"; }
echo "install-check: no kernel build tree: the user-space parts, and how to build the module"

# 3. A router kernel (the vendor stand-in tree): exactly the product.
eval "$("$top/scripts/vendor-kdir.sh")"
stage=$base/vendor
DESTDIR=$stage PREFIX=/usr KDIR=$KDIR "$top/scripts/install.sh" >"$stage.log" 2>&1 ||
	{ cat "$stage.log" >&2; die "install against the vendor tree failed"; }
diff <(printf '%s\n' "${userspace[@]}" "lib/modules/$release/extra/tarv.ko" | sort) <(staged "$stage") >&2 ||
	die "install against the vendor tree did not install exactly tarv's files"
[ -z "$(modinfo -F depends "$stage/lib/modules/$release/extra/tarv.ko" | tr ',' '\n' | grep -x tarv_testplat)" ] ||
	die "the installed tarv.ko depends on the test platform"

cat > "$base/classifier.cpp" <<'CPP'
#include <libtarv/libtarv.hpp>
int main()
{
	tarv::listing_transport t("/nonexistent");
	tarv::client c(t);
	tarv::policy p;
	return c.sets(p) ? 0 : 1;	/* an error is expected: no listing there */
}
CPP
export PKG_CONFIG_PATH=$stage/usr/lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$stage
[ "$(pkg-config --modversion libtarv)" = "$(cat "$top/VERSION")" ] || die "libtarv.pc does not carry VERSION"
# shellcheck disable=SC2046
g++ -Wall -Wextra -Werror $(pkg-config --cflags libtarv) -o "$base/classifier" \
	"$base/classifier.cpp" $(pkg-config --libs libtarv) -Wl,-rpath,"$stage/usr/lib"
"$base/classifier" || die "staged libtarv misbehaves"
# A C classifier (the C API's test program), through pkg-config, shared and static.
# shellcheck disable=SC2046
gcc -std=c11 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags libtarv) -o "$base/c-classifier" \
	"$top/tests/tools/c_api_check.c" $(pkg-config --libs libtarv) -Wl,-rpath,"$stage/usr/lib" &&
	"$base/c-classifier" >/dev/null &&
	gcc -std=c11 -Wall -Werror $(pkg-config --cflags libtarv) -o "$base/c-classifier-static" \
		"$top/tests/tools/c_api_check.c" "$stage/usr/lib/libtarv.a" $(pkg-config --static --libs-only-l libtarv | sed 's/-ltarv//') &&
	"$base/c-classifier-static" >/dev/null || die "libtarv's C API fails from C"
# find_package(libtarv) from the CMake package file beside libtarv.pc.
mkdir -p "$base/cmake-user"
printf '%s\n' 'cmake_minimum_required(VERSION 3.16)' 'project(classifier CXX)' \
	'find_package(libtarv 0.1 CONFIG REQUIRED)' 'add_executable(classifier ../classifier.cpp)' \
	'set_target_properties(classifier PROPERTIES CXX_STANDARD 17)' \
	'target_link_libraries(classifier PRIVATE libtarv::libtarv)' >"$base/cmake-user/CMakeLists.txt"
cmake -S "$base/cmake-user" -B "$base/cmake-user/build" -DCMAKE_PREFIX_PATH="$stage/usr" \
	-DCMAKE_BUILD_RPATH="$stage/usr/lib" >/dev/null && cmake --build "$base/cmake-user/build" >/dev/null &&
	"$base/cmake-user/build/classifier" || die "find_package(libtarv) fails"
# The README's libtarv-sim example, against the installed files.
# shellcheck disable=SC2046
g++ -Wall -Wextra -Werror $(pkg-config --cflags libtarv-sim) -o "$base/sim-example" "$top/tests/tools/sim_example.cpp" \
	$(pkg-config --static --libs libtarv-sim) -Wl,-rpath,"$stage/usr/lib" && "$base/sim-example" || die "libtarv-sim's example fails"
echo "install-check: vendor tree: exactly tarv.ko and the user-space parts; C++ and C programs build and run against libtarv via pkg-config and find_package, and a classifier's test against libtarv-sim"
