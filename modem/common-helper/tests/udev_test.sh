#!/usr/bin/env bash
# Runs the udev discovery tests under umockdev, in a private mount namespace with a /run of its
# own.
set -u
. "$SOURCE_DIR/testing/script_lib.sh"
enter_private_mount_namespace "$@"

preload=$(ls /usr/lib/*/libumockdev-preload.so.0 2>/dev/null | head -n 1)
[ -n "$preload" ] || skip "umockdev's preload library is not installed"
mount -t tmpfs tmpfs /run || skip "cannot mount tmpfs over /run"
mkdir -p /run/udev

# Sanitizer runtimes must accept being preloaded after umockdev.
ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0" LD_PRELOAD="$preload" \
  "$TEST_BIN_DIR/modem_udev_test"
