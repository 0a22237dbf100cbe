#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# `make install` into staging roots:
#  - the product configures without GoogleTest (its tests are an option), and
#    every install below is built that way;
#  - against Debian's stock headers (no flow classification extension) it
#    refuses, says what is missing, and installs nothing;
#  - with no KDIR on a machine whose running kernel has no build tree it
#    installs the user-space parts and says how to build the module;
#  - against the vendor stand-in tree (scripts/vendor-kdir.sh) it installs
#    exactly the module, the tools, headers, library, man pages, completion,
#    licence texts and API reference; then C and C++ programs are built
#    against the staged files, shared and static, through pkg-config and
#    through find_package(libtarv), and run, as a user of libtarv would.
# No program runs with LD_LIBRARY_PATH.  The staged library directory is not
# on the loader's path, so a shared program carries it as its rpath: given as
# -Wl,-rpath with pkg-config, and put in by CMake itself in a build tree (its
# default for imported libraries).  A libtarv installed in the system's
# library directory needs neither.  A static program needs no libtarv at run
# time, which readelf shows.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
base=$top/build/install-check
release=$(apt-cache depends linux-headers-amd64 | sed -n 's/.*Depends: linux-headers-//p' | head -n1)
die() { echo "install-check: $*" >&2; exit 1; }
rm -rf "$base"
mkdir -p "$base"

# 0. Without GoogleTest: the tests are left out (AUTO, the default), or
# asked for and refused with the packages to install (ON).  The installs
# below build from a tree configured with GoogleTest hidden.
hide_gtest=-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
cmake -S "$top" -B "$base/no-gtest" $hide_gtest >"$base/no-gtest.log" 2>&1 ||
	{ cat "$base/no-gtest.log" >&2; die "the product does not configure without GoogleTest"; }
grep -q 'GoogleTest not found, tests not built' "$base/no-gtest.log" || die "configure without GoogleTest does not say the tests are left out"
[ "$(ctest --test-dir "$base/no-gtest" -N | sed -n 's/^Total Tests: //p')" = 0 ] || die "tests configured without GoogleTest"
if cmake -S "$top" -B "$base/no-gtest-on" $hide_gtest -DTARV_TESTS=ON >"$base/no-gtest-on.log" 2>&1; then
	die "TARV_TESTS=ON configured without GoogleTest"
fi
grep -q 'apt-get install libgtest-dev' "$base/no-gtest-on.log" || { cat "$base/no-gtest-on.log" >&2; die "TARV_TESTS=ON without GoogleTest does not say what to install"; }
export TOOLS_BUILD_DIR=$top/build/install-check-tools CMAKE_ARGS=$hide_gtest
echo "install-check: configure without GoogleTest: the product alone; TARV_TESTS=ON asks for it"

# staged ROOT: every file and link below ROOT, relative, sorted.
staged() { [ -d "$1" ] && (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort) || true; }

# staged ROOT, less the API reference's pages (api_ok looks at those).
staged_files() { staged "$1" | grep -v '^usr/share/doc/tarv/api/' || true; }
# The API reference: its index, and a page for the C header.
api_ok() { [ -f "$1/usr/share/doc/tarv/api/index.html" ] && [ -f "$1/usr/share/doc/tarv/api/tarv_8h.html" ]; }

userspace=(usr/sbin/tarvctl usr/share/man/man8/tarvctl.8 usr/share/man/man3/libtarv.3
	   usr/share/bash-completion/completions/tarvctl
	   usr/share/doc/tarv/policy-format.md usr/include/tarv.h
	   usr/lib/libtarv.a "usr/lib/libtarv.so.$(cat "$top/VERSION")" usr/lib/libtarv.so.0 usr/lib/libtarv.so
	   usr/lib/libtarv-static/libtarv.a
	   usr/lib/pkgconfig/libtarv.pc usr/lib/pkgconfig/libtarv-libdir.pc
	   usr/lib/libtarv-sim.a usr/lib/pkgconfig/libtarv-sim.pc
	   usr/lib/cmake/libtarv/libtarv-config.cmake
	   usr/lib/cmake/libtarv/libtarv-config-version.cmake etc/init.d/tarv usr/lib/systemd/system/tarv.service)
for h in "$top"/lib/include/libtarv/*.hpp "$top"/lib/include/libtarv/*.h; do userspace+=("usr/include/libtarv/$(basename "$h")"); done
while read -r f; do userspace+=("usr/share/doc/tarv/$f"); done < <(cd "$top" && find LICENSES -type f)
# tarv-classify, where its libraries are (scripts/install-deps.sh installs them).
if pkg-config --exists libndpi libnetfilter_queue libnetfilter_conntrack; then
	userspace+=(usr/sbin/tarv-classify usr/share/man/man8/tarv-classify.8 etc/init.d/tarv-classify usr/lib/systemd/system/tarv-classify.service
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
diff <(printf '%s\n' "${userspace[@]}" | sort) <(staged_files "$stage") >&2 ||
	die "install without a kernel build tree did not install exactly the user-space parts"
api_ok "$stage" || die "install without a kernel build tree did not install the API reference"
grep -q 'make install KDIR=' "$stage.log" || { cat "$stage.log" >&2; die "no word on how to build the module"; }
echo "install-check: no kernel build tree: the user-space parts, and how to build the module"

# 3. A router kernel (the vendor stand-in tree): exactly the product.
eval "$("$top/scripts/vendor-kdir.sh")"
stage=$base/vendor
DESTDIR=$stage PREFIX=/usr KDIR=$KDIR "$top/scripts/install.sh" >"$stage.log" 2>&1 ||
	{ cat "$stage.log" >&2; die "install against the vendor tree failed"; }
diff <(printf '%s\n' "${userspace[@]}" "lib/modules/$release/extra/tarv.ko" | sort) <(staged_files "$stage") >&2 ||
	die "install against the vendor tree did not install exactly tarv's files"
api_ok "$stage" || die "install against the vendor tree did not install the API reference"
while read -r f; do
	cmp -s "$top/$f" "$stage/usr/share/doc/tarv/$f" || die "share/doc/tarv/$f is not the tree's $f"
done < <(cd "$top" && find LICENSES -type f)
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
# The libtarv(3) example, as the page shows it.
sed -n '/^\.SH EXAMPLE/,/^\.SH/{/^\.nf$/,/^\.fi$/p}' "$top/doc/libtarv.3" | sed '1d;$d; s/\\e/\\/g' >"$base/man-example.c"
grep -q 'libtarv_mark_app_group' "$base/man-example.c" || die "no example in doc/libtarv.3"

export PKG_CONFIG_PATH=$stage/usr/lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$stage
libdir=$stage/usr/lib
[ "$(pkg-config --modversion libtarv)" = "$(cat "$top/VERSION")" ] || die "libtarv.pc does not carry VERSION"

# The libtarv shared object PROGRAM needs at run time, or nothing.
libtarv_needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(libtarv[^]]*\)\]/\1/p'; }
# PROGRAM was linked HOW (shared or static): it needs libtarv.so.0 at run
# time, or no libtarv at all; it runs (unless no-run) without LD_LIBRARY_PATH.
linked() {
	local prog=$1 how=$2 want=
	[ "$how" = shared ] && want=libtarv.so.0
	[ "$(libtarv_needed "$prog")" = "$want" ] ||
		die "$(basename "$prog") ($how) needs '$(libtarv_needed "$prog")' at run time, not '$want'"
	[ "${3:-}" = no-run ] || env -u LD_LIBRARY_PATH "$prog" >/dev/null || die "$(basename "$prog") ($how) fails"
}

# Through pkg-config: a C++ and a C classifier (the C API's test program),
# and the libtarv(3) example (built, not run: it opens /dev/tarv), each
# shared and static; the README's libtarv-sim example, static.
cflags=$(pkg-config --cflags libtarv)
shared=$(pkg-config --libs libtarv) static=$(pkg-config --static --libs libtarv)
rpath=-Wl,-rpath,$libdir
pc=$base/pkg-config
mkdir -p "$pc"
# shellcheck disable=SC2086
{
	g++ -Wall -Wextra -Werror $cflags -o "$pc/classifier" "$base/classifier.cpp" $shared $rpath &&
	g++ -Wall -Wextra -Werror $cflags -o "$pc/classifier-static" "$base/classifier.cpp" $static &&
	gcc -std=c11 -Wall -Wextra -Werror -pedantic $cflags -o "$pc/c-classifier" "$top/tests/tools/c_api_check.c" $shared $rpath &&
	gcc -std=c11 -Wall -Wextra -Werror -pedantic $cflags -o "$pc/c-classifier-static" "$top/tests/tools/c_api_check.c" $static &&
	gcc -std=c11 -Wall -Wextra -Werror -pedantic $cflags -o "$pc/man-example" "$base/man-example.c" $shared $rpath &&
	gcc -std=c11 -Wall -Wextra -Werror -pedantic $cflags -o "$pc/man-example-static" "$base/man-example.c" $static &&
	g++ -Wall -Wextra -Werror $(pkg-config --cflags libtarv-sim) -o "$pc/sim-example" "$top/tests/tools/sim_example.cpp" \
		$(pkg-config --static --libs libtarv-sim)
} >"$pc.log" 2>&1 || { cat "$pc.log" >&2; die "building against the staged libtarv through pkg-config failed"; }
for p in classifier c-classifier; do
	linked "$pc/$p" shared
	linked "$pc/$p-static" static
done
linked "$pc/man-example" shared no-run
linked "$pc/man-example-static" static no-run
linked "$pc/sim-example" static
echo "install-check: pkg-config: C++ and C programs, shared (rpath) and static (no libtarv at run time), the libtarv(3) example and the libtarv-sim example"

# Through find_package(libtarv): the same programs from the three targets,
# in a project of C and C++; the C program linked with libtarv::static is
# linked as C.
cm=$base/cmake-user
mkdir -p "$cm"
cat >"$cm/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(classifier C CXX)
find_package(libtarv 0.1 CONFIG REQUIRED COMPONENTS sim)
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_C_STANDARD 11)
add_executable(classifier $base/classifier.cpp)
target_link_libraries(classifier PRIVATE libtarv::libtarv)
add_executable(classifier-static $base/classifier.cpp)
target_link_libraries(classifier-static PRIVATE libtarv::static)
add_executable(c-classifier $top/tests/tools/c_api_check.c)
target_link_libraries(c-classifier PRIVATE libtarv::libtarv)
add_executable(c-classifier-static $top/tests/tools/c_api_check.c)
target_link_libraries(c-classifier-static PRIVATE libtarv::static)
add_executable(sim-example $top/tests/tools/sim_example.cpp)
target_link_libraries(sim-example PRIVATE libtarv::sim)
CMAKE
{ cmake -S "$cm" -B "$cm/build" -DCMAKE_PREFIX_PATH="$stage/usr" && cmake --build "$cm/build"; } >"$cm.log" 2>&1 ||
	{ cat "$cm.log" >&2; die "find_package(libtarv) and its targets fail"; }
for p in classifier c-classifier; do
	linked "$cm/build/$p" shared
	linked "$cm/build/$p-static" static
done
linked "$cm/build/sim-example" static
echo "install-check: find_package(libtarv): libtarv::libtarv (CMake's build-tree rpath), libtarv::static (C and C++), libtarv::sim"
echo "install-check: vendor tree: exactly tarv.ko and the user-space parts, licence texts and API reference"
