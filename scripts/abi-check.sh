#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# The shared header compiles as C and C++ for the host and for mipsel, and
# its command numbers are the platform's _IOW (checked at compile time).
# libtarv.so exports exactly the symbols lib/libtarv.symbols lists: a change
# of the library's interface fails here until the list is updated with it
# (scripts/abi-check.sh --update writes the list from a fresh build).
#   abi-check.sh [--update]
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
out=$top/build/abi
mkdir -p "$out"
for target in x86_64:g++ mipsel:mipsel-linux-gnu-g++; do
	${target#*:} -std=c++17 -Wall -Wextra -Werror -I"$top/include" -c \
		-o "$out/command_numbers.${target%%:*}.o" "$top/tests/abi/command_numbers.cpp"
done
for cc in gcc mipsel-linux-gnu-gcc; do
	echo '#include "tarv.h"' | $cc -std=c11 -Wall -Wextra -Werror -I"$top/include" -x c -fsyntax-only -
	echo '#include <libtarv/tarv.h>' | $cc -std=c11 -Wall -Wextra -Werror -pedantic -I"$top/lib/include" \
		-x c -fsyntax-only -
done
echo "abi-check: header builds as C and C++; command numbers match on x86_64 and mipsel; libtarv/tarv.h is C11"

# The shared library alone, built as the product builds it.
cmake -S "$top" -B "$out/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out/build" -j4 --target libtarv_shared >/dev/null
lib=$(ls "$out"/build/lib/libtarv.so.*.*)
list=$top/lib/libtarv.symbols
# Name and version of every symbol defined, demangled, one a line.
nm -D --defined-only -C --with-symbol-versions "$lib" | awk '$2 != "A" { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
	LC_ALL=C sort -u >"$out/libtarv.symbols"
if [ "${1:-}" = --update ]; then
	cp "$out/libtarv.symbols" "$list"
	echo "abi-check: wrote $(wc -l <"$list") symbols to ${list#"$top"/}"
	exit 0
fi
if ! diff -u "$list" "$out/libtarv.symbols" >"$out/libtarv.symbols.diff"; then
	cat "$out/libtarv.symbols.diff" >&2
	echo "abi-check: libtarv.so's symbols differ from ${list#"$top"/} (- listed, + built): if the interface" \
		"changed on purpose, run scripts/abi-check.sh --update and commit the list with the change" >&2
	exit 1
fi
echo "abi-check: libtarv.so exports the $(wc -l <"$list") symbols of ${list#"$top"/}"
