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
	 usr/include/tarv.h usr/include/libtarv/client.hpp usr/lib/libtarv.a usr/lib/libtarv.so \
	 usr/lib/pkgconfig/libtarv.pc "lib/modules/$release/extra/tarv.ko"; do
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
echo "install-check: staged install complete; a program builds and runs against libtarv via pkg-config"
