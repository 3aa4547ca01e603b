#!/usr/bin/env bash
# diskcensus in a private mount namespace: the root disk from the sysdisk test hook, EXT_CSD files
# over /sys/kernel/debug in the shape of debugfs (each reports 0 bytes yet holds its text), a fake nvme at /usr/sbin/nvme, UFS links in a tmpfs over
# /sys/block, and the samples read back from the metrics file.
set -u
. "$SOURCE_DIR/testing/script_lib.sh"
enter_private_mount_namespace "$@"

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/diskcensus.XXXXXX)
trap 'umount -l /sys/kernel/debug 2>/dev/null; rm -rf "$work"' EXIT
mount -t tmpfs tmpfs /sys/block || skip "cannot mount tmpfs over /sys/block"
install_fakes "$work" "$here/fakes" /usr/sbin/nvme
export FAKE_NVME_DIR=$work/nvme
mkdir -p "$FAKE_NVME_DIR"
ln -s ../devices/platform/soc/1d84000.ufshc/host0/target0:0:0/0:0:0:0/block/sda /sys/block/sda

# hex_bytes <count> [<index>=<two hex digits>...]: count bytes as hex text, zero but those given.
hex_bytes() {
  local count=$1 i
  shift
  local -a bytes=()
  for ((i = 0; i < count; i++)); do bytes[i]=00; done
  for i in "$@"; do bytes[${i%%=*}]=${i#*=}; done
  printf '%s' "${bytes[@]}"
}

# binary_bytes <count> [<index>=<hex>...]: the same bytes, raw.
binary_bytes() {
  printf "$(hex_bytes "$@" | sed 's/../\\x&/g')"
}

ext_csd() {  # <controller index> <content>
  mkdir -p "$work/debug/mmc$1/mmc$1:0001"
  printf '%s\n' "$2" > "$work/debug/mmc$1/mmc$1:0001/ext_csd"
}

# run_census <device>: runs diskcensus; sets status, log and samples (the values sent, blank-separated).
run_census() {
  rm -f "$work/events" "$FAKE_NVME_DIR/calls"
  log=$(PLATFORM_SYSDISK_DEVICE=$1 PLATFORM_METRICS_FILE=${metrics_file:-$work/events} \
    "$BIN_DIR/diskcensus" 2>&1)
  status=$?
  samples=""
  if [ -f "$work/events" ]; then
    samples=$(sed -n 's/^sparse Platform\.StorageCapabilities //p' "$work/events" | tr '\n' ' ')
    samples=${samples% }
  fi
}

# eMMC: the register as the kernel prints it (512 bytes as hex digits and a newline).
ext_csd 0 "$(hex_bytes 512 231=55 181=00)"
ext_csd 1 "$(hex_bytes 512 231=00 181=01)"
ext_csd 10 "$(hex_bytes 512 231=ff 181=ff)"
ext_csd 11 "$(hex_bytes 512 231=40 181=00)"
ext_csd 12 "$(hex_bytes 512 231=10 181=01)"
ext_csd 13 "$(hex_bytes 512 231=01 181=01)"
ext_csd 2 "$(hex_bytes 231)"
ext_csd 3 "$(hex_bytes 512)0"
ext_csd 4 ""
serve_sysfs_shaped "$work/debug" /sys/kernel/debug 0
expect_eq "$(stat -c %s /sys/kernel/debug/mmc0/mmc0:0001/ext_csd)/$(wc -c < /sys/kernel/debug/mmc0/mmc0:0001/ext_csd)" \
  0/1025 "an EXT_CSD file in the shape of debugfs"
# device | status | samples
while IFS='|' read -r device expected_status expected_samples; do
  run_census "$device"
  expect_eq "$status" "$expected_status" "status for $device"
  expect_eq "$samples" "$expected_samples" "samples for $device"
done <<'TABLE'
/dev/mmcblk0|0|0 1011 1021 1031 1042
/dev/mmcblk1|0|0 1012 1022 1032 1041
/dev/mmcblk10|0|0 1011 1021 1031 1041
/dev/mmcblk11|0|0 1012 1022 1031 1042
/dev/mmcblk12|0|0 1012 1021 1032 1041
/dev/mmcblk13|0|0 1011 1022 1032 1041
/dev/mmcblk2|255|
/dev/mmcblk3|255|
/dev/mmcblk4|255|
/dev/mmcblk5|255|
/dev/mmcblk|255|
/dev/mmcblk0p1|255|
TABLE
run_census /dev/mmcblk0
expect_contains "$log" "Sending capability to QSM: 1042" "send message"
run_census /dev/mmcblk2
expect_contains "$log" "ext_csd is too short: 231 bytes" "short ext_csd message"
run_census /dev/mmcblk3
expect_contains "$log" "Can not convert hex string: $(hex_bytes 512)0" "odd-length message"
run_census /dev/mmcblk4
expect_contains "$log" "Can not convert hex string: " "empty ext_csd message"
run_census /dev/mmcblk5
expect_contains "$log" "Can not read ext_csd: No such file or directory" "missing ext_csd"
for device in /dev/mmcblk /dev/mmcblk0p1; do
  run_census "$device"
  expect_contains "$log" "Malformed sysdisk: $device" "no controller index in $device"
done

# NVMe: identify data of 4096 bytes; byte 265 of the controller, byte 33 of the namespace.
nvme_data() {  # <controller byte 265> <namespace byte 33>
  rm -f "$FAKE_NVME_DIR"/*.fail
  binary_bytes 4096 265="$1" > "$FAKE_NVME_DIR/id-ctrl.bin"
  binary_bytes 4096 33="$2" > "$FAKE_NVME_DIR/id-ns.bin"
}
# controller byte | namespace byte | samples
while IFS='|' read -r controller name_space expected_samples; do
  nvme_data "$controller" "$name_space"
  run_census /dev/nvme0n1
  expect_eq "$status" 0 "status for nvme $controller/$name_space"
  expect_eq "$samples" "$expected_samples" "samples for nvme $controller/$name_space"
done <<'TABLE'
01|09|0 2011 2021 2032
00|00|0 2012 2022 2033
01|02|0 2011 2022 2031
00|0f|0 2012 2021 2034
00|fb|0 2012 2021 2034
TABLE
expect_eq "$(cat "$FAKE_NVME_DIR/calls")" "id-ctrl -b /dev/nvme0n1
id-ns -b /dev/nvme0n1" "nvme command lines"

nvme_data 01 09
echo "namespace query failed" > "$FAKE_NVME_DIR/id-ns.fail"
run_census /dev/nvme0n1
expect_eq "$status" 255 "status when id-ns fails"
expect_eq "$samples" "" "samples when id-ns fails"
expect_contains "$log" "Failed to run nvme cli: namespace query failed" "nvme failure message"
expect_not_contains "$log" "too short" "no data taken from a failed run"

# Identify data too short for the byte a sample reads: nothing is sent.
# command | bytes it gives
while IFS='|' read -r command length; do
  nvme_data 01 09
  head -c "$length" "$FAKE_NVME_DIR/$command.bin" > "$work/short"
  mv "$work/short" "$FAKE_NVME_DIR/$command.bin"
  run_census /dev/nvme0n1
  expect_eq "$status/$samples" "255/" "$length bytes of $command"
  expect_contains "$log" "nvme $command data is too short: $length bytes" "$length bytes of $command"
done <<'TABLE'
id-ctrl|265
id-ctrl|0
id-ns|33
id-ns|10
TABLE

# Without the test hook: the root disk as sysfs shows it (a tmpfs over /sys/dev). Root's device is
# a device-mapper device over a partition of mmcblk0; the tool asks for the disk beneath both.
root_device=$(mountpoint -d /)
if [ "${root_device%%:*}" = 0 ]; then
  echo "note: / is on no block device; the sysfs lookup is not tested"
else
  mount -t tmpfs tmpfs /sys/dev || skip "cannot mount tmpfs over /sys/dev"
  mkdir -p /sys/dev/block /sys/dev/devices/dm-0/slaves /sys/dev/devices/mmcblk0/mmcblk0p2
  : > /sys/dev/devices/mmcblk0/mmcblk0p2/partition
  ln -s ../../mmcblk0/mmcblk0p2 /sys/dev/devices/dm-0/slaves/mmcblk0p2
  ln -s ../devices/dm-0 "/sys/dev/block/$root_device"
  rm -f "$work/events"
  log=$(env -u PLATFORM_SYSDISK_DEVICE PLATFORM_METRICS_FILE="$work/events" "$BIN_DIR/diskcensus" 2>&1)
  expect_eq "$?" 0 "status with the root disk from sysfs"
  expect_eq "$(sed -n 's/^sparse Platform\.StorageCapabilities //p' "$work/events" | tr '\n' ' ')" \
    "0 1011 1021 1031 1042 " "samples of the root disk from sysfs"
  umount /sys/dev
fi

# The third kind sends 0 alone; an unknown kind and a failing sysdisk send nothing.
run_census /dev/sda
expect_eq "$status/$samples" "0/0" "UFS disk"
run_census /dev/vda
expect_eq "$status/$samples" "255/" "unknown kind"
expect_contains "$log" "No capabilities are collected for the device: /dev/vda" \
  "unknown kind message"
for failing in 19 ""; do
  run_census "$failing"
  expect_eq "$status/$samples" "255/" "sysdisk failing with '$failing'"
  expect_contains "$log" "Could not detect root device" "sysdisk message"
done

# Metrics that cannot be written: every value is still tried, then 255.
metrics_file=/dev/full run_census /dev/mmcblk0
expect_eq "$status" 255 "status when sending fails"
expect_eq "$(grep -c "Sending capability to QSM" <<< "$log")" 5 "sends tried"

finish
