#!/bin/bash
# Test: the modules, product and test build, compile without warnings against Debian 12's 6.12
# kernel headers. The headers are fetched with apt-get download and unpacked under the build
# directory (not installed).
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
cache=$BUILD_DIR/kernel-cache

for tool in apt-get apt-cache dpkg-deb make; do
	command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done

headers=$(apt-cache search --names-only '^linux-headers-6\.12\.[0-9]+\+deb12-amd64$' |
	awk '{print $1}' | sort -V | tail -n 1)
[ -n "$headers" ] || { echo "no 6.12 kernel headers known to apt"; exit 1; }
abi=${headers#linux-headers-}
version=${abi%-amd64}

# One tree as the packages would install it, its Makefile pointing at the unpacked common part.
root=$cache/root-$version
if [ ! -e "$root/.ready" ]; then
	rm -rf "$root"
	mkdir -p "$root"
	for package in "$headers" "linux-headers-$version-common" "linux-kbuild-$version"; do
		dpkg-deb -x "$("$here/fetch.sh" "$cache" "$package")" "$root"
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
