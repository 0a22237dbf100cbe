#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
# Runs the boot's suite (boot.sh), then the kmemleak scan: on a kernel
# with kmemleak the boot fails when either fails.
sh /opt/tarv/suites/boot.sh
rc=$?
/opt/tarv/bin/leakcheck || { [ "$rc" -ne 0 ] || rc=1; }
exit "$rc"
