#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
# Runs the suite named on the kernel command line as tarv_boot=NAME; one
# boot serves one suite, or one scenario of it where the boot must differ.
name=
for arg in $(cat /proc/cmdline); do
	case $arg in
	tarv_boot=*) name=${arg#tarv_boot=} ;;
	esac
done
S=/opt/tarv/suites
case $name in
sets)			exec sh "$S/sets.sh" ;;
lifecycle-chrdev)	exec sh "$S/lifecycle.sh" chrdev ;;
lifecycle-proc)		exec sh "$S/lifecycle.sh" proc ;;
flows)			exec sh "$S/flows.sh" ;;
labelflags)		exec sh "$S/labelflags.sh" ;;
tarvctl)		exec sh "$S/tarvctl.sh" ;;
badinput)		exec sh "$S/badinput.sh" ;;
stress)			exec sh "$S/stress.sh" ;;
unload)			exec sh "$S/unload.sh" ;;
init)			exec sh "$S/init.sh" ;;
e2e)			exec sh "$S/e2e.sh" ;;
e2e-demo)		exec sh "$S/e2e-demo.sh" ;;
e2e-bench)		exec sh "$S/e2e-bench.sh" ;;
faults-sets)		exec sh "$S/faults.sh" sets ;;
faults-load)		exec sh "$S/faults.sh" load ;;
*)			echo "boot.sh: no suite for tarv_boot='$name'"; exit 2 ;;
esac
