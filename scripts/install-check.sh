#!/usr/bin/env bash
# `make install` into a staging root, then a classifier built against the
# staged header and library through pkg-config, as a user of libtarv would.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
stage=$top/build/install-stage
release=$(apt-cache depends linux-headers-amd64 | sed -n 's/.*Depends: linux-headers-//p' | head -n1)
rm -rf "$stage"

DESTDIR=$stage PREFIX=/usr KDIR=/usr/src/linux-headers-$release "$top/scripts/install.sh" >/dev/null 2>&1 ||
	{ echo "install-check: install failed" >&2; exit 1; }

for f in usr/sbin/tarvctl usr/share/man/man8/tarvctl.8 usr/share/bash-completion/completions/tarvctl \
	 usr/include/tarv.h usr/include/libtarv/client.hpp usr/include/libtarv/tarv.h usr/lib/libtarv.a \
	 usr/lib/libtarv.so usr/lib/pkgconfig/libtarv.pc usr/lib/cmake/libtarv/libtarv-config.cmake \
	 "lib/modules/$release/extra/tarv.ko"; do
	[ -e "$stage/$f" ] || { echo "install-check: $f not installed" >&2; exit 1; }
done

cat > "$stage/classifier.cpp" <<'CPP'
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
# shellcheck disable=SC2046
g++ -Wall -Wextra -Werror $(pkg-config --cflags libtarv) -o "$stage/classifier" \
	"$stage/classifier.cpp" $(pkg-config --libs libtarv) -Wl,-rpath,"$stage/usr/lib"
"$stage/classifier" || { echo "install-check: staged libtarv misbehaves" >&2; exit 1; }
# A C classifier (the C API's test program), through pkg-config, shared and static.
# shellcheck disable=SC2046
gcc -std=c11 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags libtarv) -o "$stage/c-classifier" \
	"$top/tests/tools/c_api_check.c" $(pkg-config --libs libtarv) -Wl,-rpath,"$stage/usr/lib" &&
	"$stage/c-classifier" >/dev/null &&
	gcc -std=c11 -Wall -Werror $(pkg-config --cflags libtarv) -o "$stage/c-classifier-static" \
		"$top/tests/tools/c_api_check.c" "$stage/usr/lib/libtarv.a" $(pkg-config --static --libs-only-l libtarv | sed 's/-ltarv//') &&
	"$stage/c-classifier-static" >/dev/null || { echo "install-check: libtarv's C API fails from C" >&2; exit 1; }
# find_package(libtarv) from the CMake package file beside libtarv.pc.
mkdir -p "$stage/cmake-user"
printf '%s\n' 'cmake_minimum_required(VERSION 3.16)' 'project(classifier CXX)' \
	'find_package(libtarv 0.1 CONFIG REQUIRED)' 'add_executable(classifier ../classifier.cpp)' \
	'set_target_properties(classifier PROPERTIES CXX_STANDARD 17)' \
	'target_link_libraries(classifier PRIVATE libtarv::libtarv)' >"$stage/cmake-user/CMakeLists.txt"
cmake -S "$stage/cmake-user" -B "$stage/cmake-user/build" -DCMAKE_PREFIX_PATH="$stage/usr" \
	-DCMAKE_BUILD_RPATH="$stage/usr/lib" >/dev/null && cmake --build "$stage/cmake-user/build" >/dev/null &&
	"$stage/cmake-user/build/classifier" || { echo "install-check: find_package(libtarv) fails" >&2; exit 1; }
echo "install-check: staged install complete; C++ and C programs build and run against libtarv via pkg-config and find_package"
