#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# The shared header compiles as C and C++ for the host and for mipsel, and
# its command numbers are the platform's _IOW (checked at compile time).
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
done
echo "abi-check: header builds as C and C++; command numbers match on x86_64 and mipsel"
