#!/bin/bash
# The debug kernel of the test machine: Debian's linux-source-6.1 configured with
# debug_kernel.config over tinyconfig, built once per machine and cached outside the build trees in
#   ${XDG_CACHE_HOME:-~/.cache}/laptop_platform/kernel/<source version>-<fragment hash>/
# holding release (the kernel release), root/ (boot/vmlinuz-<release>, boot/config-<release> and
# the kernel's own modules in lib/modules/<release>, as a kernel package lays them out) and tree/
# (the cleaned kernel tree, enough to build out-of-tree modules against). Another source version
# or a changed fragment gives another directory. Prints the directory.
#   debug_kernel.sh
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
fragment=$here/debug_kernel.config
package=linux-source-6.1
tarball=/usr/src/$package.tar.xz

for tool in make gcc bc flex bison xz sha256sum flock depmod; do
	command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing" >&2; exit 77; }
done
[ -f "$tarball" ] || { echo "SKIP: $tarball ($package) is missing" >&2; exit 77; }
[ -e /usr/include/libelf.h ] || { echo "SKIP: libelf-dev is missing" >&2; exit 77; }

version=$(dpkg-query -W -f='${Version}' "$package")
hash=$(sha256sum "$fragment" | cut -c1-16)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/laptop_platform/kernel
dir=$cache/$version-$hash

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ -e "$dir/.ready" ]; then
	echo "$dir"
	exit 0
fi

# Built in place (kernel trees do not move well); .ready marks a finished build.
echo "building the debug kernel from $package $version into $dir" >&2
start=$(date +%s)
rm -rf "$dir"
mkdir -p "$dir/tree"
tar -xJf "$tarball" -C "$dir/tree" --strip-components=1
cd "$dir/tree"
make -s tinyconfig >/dev/null
scripts/kconfig/merge_config.sh -m .config "$fragment" >/dev/null
make -s olddefconfig

# Every line of the fragment holds, or the kernel is not the one asked for.
missing=0
while read -r line; do
	case $line in
	CONFIG_*=*) grep -qxF -- "$line" .config || { echo "not in the configuration: $line" >&2; missing=1; } ;;
	esac
done <"$fragment"
[ "$missing" -eq 0 ] || exit 1

make -s -j"$(nproc)" bzImage modules
release=$(make -s kernelrelease)
make -s modules_install INSTALL_MOD_PATH="$dir/root" INSTALL_MOD_STRIP=1
mkdir -p "$dir/root/boot"
cp arch/x86/boot/bzImage "$dir/root/boot/vmlinuz-$release"
cp .config "$dir/root/boot/config-$release"
echo "$release" >"$dir/release"
# What out-of-tree modules need stays: configuration, headers, tools, Module.symvers.
make -s clean
touch "$dir/.ready"
echo "debug kernel $release built in $(($(date +%s) - start)) s" >&2
echo "$dir"
