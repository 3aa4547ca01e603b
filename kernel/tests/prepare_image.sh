#!/bin/bash
# Prepares one kernel's test machine: the kernel (a Debian kernel image fetched with apt-get
# download, not installed, or the debug kernel of debug_kernel.sh) and an initramfs holding busybox,
# the kernel's stock modules the tests need, our modules built against that kernel, the static test
# clients and the test scripts.
#   prepare_image.sh <kernel> <our modules dir> debian <ABI, e.g. 6.1.0-58-amd64> <package version>
#   prepare_image.sh <kernel> <our modules dir> debug
# <kernel> names the machine (6_1, 6_12, debug). Output in $BUILD_DIR/kernel-run/<kernel>: the
# kernel to boot, vmlinux or vmlinuz (below), and initramfs.cpio.gz.
set -euo pipefail
kernel=$1 ours=$2 kind=$3
here=$(dirname "$(readlink -f "$0")")
cache=$BUILD_DIR/kernel-cache
run=$BUILD_DIR/kernel-run/$kernel
rm -f "$run/initramfs.cpio.gz" "$run/vmlinuz" "$run/vmlinux"

for tool in apt-get dpkg-deb cpio modinfo gzip xz; do
	command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
[ -x /bin/busybox ] || { echo "SKIP: /bin/busybox (busybox-static) is missing"; exit 77; }

# Stock modules: the IIO core with its triggered buffer, the I2C register-chip stub and i2c-dev;
# evdev and uinput. A kernel that has one built in needs no module for it.
stock=(drivers/iio/industrialio.ko drivers/iio/buffer/kfifo_buf.ko
	drivers/iio/buffer/industrialio-triggered-buffer.ko drivers/i2c/i2c-stub.ko
	drivers/i2c/i2c-dev.ko drivers/input/evdev.ko drivers/input/misc/uinput.ko)

# $root holds boot/vmlinuz-$release, boot/config-$release and lib/modules/$release.
case $kind in
debian)
	release=$4 version=$5
	root=$cache/image-$release-$version
	# A cache from before a stock module was added is extracted again.
	for m in "${stock[@]}"; do
		ls "$root/lib/modules/$release/kernel/$m"* >/dev/null 2>&1 ||
			grep -qxF "kernel/$m" "$root/lib/modules/$release/modules.builtin" 2>/dev/null ||
			rm -f "$root/.ready"
	done
	if [ ! -e "$root/.ready" ] || [ ! -e "$root/lib/modules/$release/modules.builtin" ]; then
		rm -rf "$root"
		mkdir -p "$root"
		patterns=("./boot/vmlinuz-$release" "./boot/config-$release"
			"./lib/modules/$release/modules.builtin")
		for m in "${stock[@]}"; do
			patterns+=("./lib/modules/$release/kernel/$m*")
		done
		deb=$("$here/fetch.sh" "$cache" "linux-image-$release=$version")
		dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$root" --wildcards "${patterns[@]}"
		touch "$root/.ready"
	fi
	;;
debug)
	dir=$("$here/debug_kernel.sh")
	release=$(cat "$dir/release")
	root=$dir/root
	;;
*)
	echo "unknown kernel kind $kind" >&2
	exit 2
	;;
esac

mkdir -p "$run"
stage=$run/initramfs.d
rm -rf "$stage"
mkdir -p "$stage"/{bin,dev,etc,proc,sys,tmp,lib/modules/ktest,tests/groups}

cp /bin/busybox "$stage/bin/"
# Without busybox's own init, a failing /init ends in a kernel panic instead of a shell.
for applet in $(/bin/busybox --list); do
	case $applet in
	busybox | init | linuxrc) ;;
	*) ln -s busybox "$stage/bin/$applet" ;;
	esac
done

# Stock modules go in uncompressed: busybox's insmod hands the file to the kernel as it is.
for m in "${stock[@]}"; do
	src=$root/lib/modules/$release/kernel/$m
	dst=$stage/lib/modules/ktest/$(basename "$m")
	if [ -e "$src" ]; then
		cp "$src" "$dst"
	elif [ -e "$src.xz" ]; then
		xz -dc "$src.xz" >"$dst"
	elif grep -qxF "kernel/$m" "$root/lib/modules/$release/modules.builtin"; then
		continue
	else
		echo "kernel $release has no module $m" >&2
		exit 1
	fi
done
cp "$ours"/*.ko "$stage/lib/modules/ktest/"
# Our modules by name, as the kernel writes it (the leak check looks for them).
for ko in "$ours"/*.ko; do
	basename "$ko" .ko | tr - _
done >"$stage/lib/modules/ktest/ours"
# Module dependencies, one line per module: "<name> <dependency>,<dependency>".
for ko in "$stage"/lib/modules/ktest/*.ko; do
	echo "$(basename "$ko" .ko) $(modinfo -F depends "$ko")"
done >"$stage/lib/modules/ktest/deps"

cp "$TEST_BIN_DIR"/kernel/* "$stage/bin/"
install -m 755 "$here/init.sh" "$stage/init"
cp "$here/lib.sh" "$stage/tests/"
cp "$here"/groups/*.sh "$stage/tests/groups/"
sed -n 's/^CONFIG_HZ=//p' "$root/boot/config-$release" >"$stage/etc/kernel_hz"

# A kernel that can start at its PVH entry boots as the ELF image inside its bzImage: that spares
# each boot the emulated decompression (3 s of Debian's xz-packed 6.1). The payload's place and
# length are in the boot protocol header; xz and zstd payloads end in the 4-byte unpacked size.
# Where that fails (no zstd, another packing), the bzImage boots as it is.
le32() { od -An -t u4 -j "$2" -N 4 "$1" | tr -d ' '; }
unpack_pvh_kernel() {
	local image=$1 out=$2 sectors offset length magic unpack
	grep -qx 'CONFIG_PVH=y' "$root/boot/config-$release" || return 1
	sectors=$(od -An -t u1 -j $((0x1f1)) -N 1 "$image" | tr -d ' ')
	[ "$sectors" -ne 0 ] || sectors=4
	offset=$(((sectors + 1) * 512 + $(le32 "$image" $((0x248)))))
	length=$(le32 "$image" $((0x24c)))
	magic=$(od -An -t x1 -j "$offset" -N 4 "$image" | tr -d ' ')
	case $magic in
	fd377a58) unpack=(xz -dc --single-stream) ;;
	28b52ffd) unpack=(zstd -dcq) ;;
	*) return 1 ;;
	esac
	dd if="$image" iflag=skip_bytes,count_bytes skip="$offset" count=$((length - 4)) status=none |
		"${unpack[@]}" >"$out.tmp" || return 1
	[ "$(head -c 4 "$out.tmp" | od -An -t x1 | tr -d ' ')" = 7f454c46 ] || return 1
	mv "$out.tmp" "$out"
}
if ! unpack_pvh_kernel "$root/boot/vmlinuz-$release" "$run/vmlinux"; then
	rm -f "$run/vmlinux.tmp"
	cp "$root/boot/vmlinuz-$release" "$run/vmlinuz"
fi
(cd "$stage" && find . | cpio -o -H newc --quiet) | gzip -1 >"$run/initramfs.cpio.gz.tmp"
mv "$run/initramfs.cpio.gz.tmp" "$run/initramfs.cpio.gz"
echo "test machine $kernel ready: kernel $release ($(basename "$(ls "$run"/vmlinu[xz])")), $(du -h "$run/initramfs.cpio.gz" | cut -f1) initramfs"
