#!/bin/bash
# Builds the kernel modules out of tree with Kbuild (W=1, warnings as errors) and collects the .ko
# files in one directory.
#   kbuild.sh <kernel headers dir> <source dir> <work dir> <output dir> [test]
# The sources are mirrored into <work dir> as symbolic links, so that the object files stay out of
# the source tree. "test" selects the test build (KTEST=1).
set -euo pipefail
kdir=$1 src=$2 work=$3 out=$4 flavour=${5:-}

mkdir -p "$work" "$out"
cp -rsf "$src/." "$work/"
find "$work" -xtype l -delete
ktest=()
# The test build runs only in the test machines, whose reports name functions from the kernel's
# symbol table: no debug information, which took about a tenth of the build and nine tenths of
# the modules' size.
[ "$flavour" = test ] && ktest=(KTEST=1 CONFIG_DEBUG_INFO=)
# No BTF for the modules: that would need pahole and the kernel's vmlinux.
make -s -C "$kdir" M="$work" W=1 "${ktest[@]}" CONFIG_DEBUG_INFO_BTF_MODULES= \
	-j"$(nproc)" modules
rm -f "$out"/*.ko
find "$work" -name '*.ko' -exec cp {} "$out/" \;
