#!/bin/bash
# Test: the modules, product and test build, compile without warnings against the debug kernel
# (debug_kernel.sh, which builds it on the first run on a machine and reuses it afterwards). The
# test build in $BUILD_DIR/kernel-debug-test is what the debug test machine loads.
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")

dir=$("$here/debug_kernel.sh")
for flavour in product test; do
	echo "building the $flavour modules against the debug kernel in $dir"
	"$here/kbuild.sh" "$dir/tree" "$SOURCE_DIR/kernel" "$BUILD_DIR/kernel-debug-$flavour.work" \
		"$BUILD_DIR/kernel-debug-$flavour" "$flavour"
done
ls "$BUILD_DIR/kernel-debug-test"
