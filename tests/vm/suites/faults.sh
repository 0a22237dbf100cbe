#!/bin/sh
# Suite "faults" (debug kernel only): allocation failures made by the
# kernel's fault injection (failslab, fail_page_alloc, fail-nth).
#   faults.sh sets   each allocation of the set commands failing in turn,
#                    flow commands with every allocation failing, a random
#                    run with one allocation in N failing; model-checked
#   faults.sh load   each allocation of the module's start failing in turn
set -u
T=/opt/tarv
rm -f /dev/tarv0
mknod /dev/tarv0 c 239 0 || exit 1
exec "$T/bin/faults_test" "${1:?sets or load}" "$T/tarv_testplat.ko" "$T/tarv.ko" /dev/tarv0
