#!/bin/bash
# Test: the modules, product and test build, compile without warnings against Debian 12's 6.12
# kernel headers of the given ABI and package version (pinned in kernel/CMakeLists.txt). The
# headers are fetched with apt-get download and unpacked under the build directory (not installed).
# The test build in $BUILD_DIR/kernel-6.12-test is what the 6.12 test machine loads.
#   build_6_12.sh <ABI, e.g. 6.12.118+deb12-amd64> <package version>
set -euo pipefail
abi=$1 package_version=$2
here=$(dirname "$(readlink -f "$0")")
cache=$BUILD_DIR/kernel-cache

for tool in apt-get dpkg-deb make; do
	command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done

version=${abi%-amd64}

# One tree as the packages would install it, its Makefile pointing at the unpacked common part.
root=$cache/root-$version-$package_version
if [ ! -e "$root/.ready" ]; then
	rm -rf "$root"
	mkdir -p "$root"
	for package in "linux-headers-$abi" "linux-headers-$version-common" "linux-kbuild-$version"; do
		dpkg-deb -x "$("$here/fetch.sh" "$cache" "$package=$package_version")" "$root"
	done
	sed -i "s|^include /usr/src/|include $root/usr/src/|" "$root/usr/src/linux-headers-$abi/Makefile"
	touch "$root/.ready"
fi
kdir=$root/usr/src/linux-headers-$abi

for flavour in product test; do
	echo "building the $flavour modules against $abi"
	"$here/kbuild.sh" "$kdir" "$SOURCE_DIR/kernel" "$BUILD_DIR/kernel-6.12-$flavour.work" \
		"$BUILD_DIR/kernel-6.12-$flavour" "$flavour"
done
ls "$BUILD_DIR/kernel-6.12-test"
