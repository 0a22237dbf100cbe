# tarv: top-level entry points.  Everything builds under build/.
#
#   make check    install what is needed, then every test: header and command
#                 numbers (x86_64, mipsel), unit tests, module builds (x86_64,
#                 mipsel, vendor form), both VM suites
#   make demo     the module at work in a real kernel under QEMU
#
# The module directory itself builds the kbuild way: make -C $KDIR M=$PWD/module

ARCHES := x86_64 mipsel

.PHONY: all check deps abi unit modules vendor-check vm demo clean

all: modules

deps:
	scripts/install-deps.sh

unit: deps
	cmake -S . -B build/unit -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build/unit -j$$(nproc)
	ctest --test-dir build/unit --output-on-failure -j$$(nproc)

abi: deps
	scripts/abi-check.sh

modules: deps
	@for arch in $(ARCHES); do scripts/build-modules.sh $$arch || exit 1; done

vendor-check: deps
	scripts/vendor-check.sh

vm: deps
	@for arch in $(ARCHES); do tests/vm/run-suites.sh $$arch || exit 1; done

check: deps abi unit modules vendor-check vm
	@echo "tarv: all checks passed"

demo: deps
	demo/run-demo.sh

clean:
	rm -rf build
