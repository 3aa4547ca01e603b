#!/bin/bash
# Prepares the kernel test machine: the Debian kernel image whose headers the modules were built
# against (fetched with apt-get download, not installed) and an initramfs holding busybox, the
# stock modules the tests need, our modules, the static test clients and the test scripts.
#   prepare_image.sh <kernel ABI, e.g. 6.1.0-58-amd64> <package version>
# Output in $BUILD_DIR/kernel-run: vmlinuz and initramfs.cpio.gz.
set -euo pipefail
abi=$1 version=$2
here=$(dirname "$(readlink -f "$0")")
cache=$BUILD_DIR/kernel-cache
run=$BUILD_DIR/kernel-run

for tool in apt-get dpkg-deb cpio modinfo gzip; do
	command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
[ -x /bin/busybox ] || { echo "SKIP: /bin/busybox (busybox-static) is missing"; exit 77; }

# Stock modules: the IIO core with its triggered buffer, the I2C register-chip stub and i2c-dev.
stock=(drivers/iio/industrialio.ko drivers/iio/buffer/kfifo_buf.ko
	drivers/iio/buffer/industrialio-triggered-buffer.ko drivers/i2c/i2c-stub.ko
	drivers/i2c/i2c-dev.ko)

image=$cache/image-$abi-$version
if [ ! -e "$image/.ready" ]; then
	rm -rf "$image"
	mkdir -p "$image"
	patterns=("./boot/vmlinuz-$abi" "./boot/config-$abi")
	for m in "${stock[@]}"; do
		patterns+=("./lib/modules/$abi/kernel/$m")
	done
	deb=$("$here/fetch.sh" "$cache" "linux-image-$abi=$version")
	dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$image" "${patterns[@]}"
	touch "$image/.ready"
fi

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

for m in "${stock[@]}"; do
	cp "$image/lib/modules/$abi/kernel/$m" "$stage/lib/modules/ktest/"
done
cp "$KERNEL_DIR"/*.ko "$stage/lib/modules/ktest/"
# Module dependencies, one line per module: "<name> <dependency>,<dependency>".
for ko in "$stage"/lib/modules/ktest/*.ko; do
	echo "$(basename "$ko" .ko) $(modinfo -F depends "$ko")"
done >"$stage/lib/modules/ktest/deps"

cp "$TEST_BIN_DIR"/kernel/* "$stage/bin/"
install -m 755 "$here/init.sh" "$stage/init"
cp "$here/lib.sh" "$stage/tests/"
cp "$here"/groups/*.sh "$stage/tests/groups/"
sed -n 's/^CONFIG_HZ=//p' "$image/boot/config-$abi" >"$stage/etc/kernel_hz"

cp "$image/boot/vmlinuz-$abi" "$run/vmlinuz"
(cd "$stage" && find . | cpio -o -H newc --quiet) | gzip -1 >"$run/initramfs.cpio.gz.tmp"
mv "$run/initramfs.cpio.gz.tmp" "$run/initramfs.cpio.gz"
echo "test machine ready: kernel $abi, $(du -h "$run/initramfs.cpio.gz" | cut -f1) initramfs"
