#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# libtarv's API reference, generated from its public headers with doxygen
# (doc/api/Doxyfile); any doxygen warning fails it.
#
#   scripts/api-doc.sh [OUTDIR]     (default build/api; HTML in OUTDIR/html)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build/api}
command -v doxygen >/dev/null || { echo "api-doc: doxygen is needed: apt-get install doxygen" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -rf "$out/html"
cd "$top"
if ! TARV_API_OUT=$out TARV_VERSION=$(cat VERSION) doxygen doc/api/Doxyfile >"$out/doxygen.log" 2>&1; then
	cat "$out/doxygen.log" >&2
	echo "api-doc: doxygen warned (above): the reference is not built" >&2
	exit 1
fi
echo "api-doc: $out/html/index.html" >&2
