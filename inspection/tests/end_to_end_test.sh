#!/usr/bin/env bash
# The whole inspection run with the built-in configuration, inside a private mount namespace: tmpfs over
# /sys/firmware (the vital product data) and /mnt (the factory settings file), the release image's
# partitions 5 and 1 and the USB stick each an ext4 image on its own loop device (reached through the
# names the partition rule gives, since the kernel reads no partition tables), and fakes first on PATH
# for every outside tool.
set -u
. "$SOURCE_DIR/testing/script_lib.sh"
enter_private_mount_namespace "$@"
[ -e /dev/loop-control ] || skip "no loop devices"
grep -qw ext4 /proc/filesystems || skip "the kernel has no ext4"

. "$SOURCE_DIR/inspection/tests/script_helpers.sh"
make_mount_test_dir inspection_e2e
mkdir "$dir/check"
mount_tmpfs_over /sys/firmware || { fail "cannot mount tmpfs over /sys/firmware"; finish; }
mount_tmpfs_over /mnt || { fail "cannot mount tmpfs over /mnt"; finish; }

# The vital product data and the factory settings naming the stick (partition 3 of it; the stick's
# partition 1 is used).
mkdir -p /sys/firmware/vpd/ro /sys/firmware/vpd/rw /mnt/stateful_partition/dev_image/etc /mnt/usb
printf 'S123' > /sys/firmware/vpd/ro/serial_number
printf 'secret\n' > /sys/firmware/vpd/ro/stable_device_secret_DO_NOT_SHARE
printf 'US\n' > /sys/firmware/vpd/ro/region
printf 'u\n' > /sys/firmware/vpd/rw/ubind_attribute
printf 'g\n' > /sys/firmware/vpd/rw/gbind_attribute
printf '1\n' > /sys/firmware/vpd/rw/check_enrollment
printf 'REAL_USB_DEV=/mnt/usb/stick3\n' > /mnt/stateful_partition/dev_image/etc/lsb-factory

# The release image: its root (partition 5) with the release file and the firmware updater, and its
# stateful partition (partition 1, no volume group); the stick's partition.
mkdir -p "$dir/root/etc" "$dir/root/usr/sbin" "$dir/state/dev_image/etc" "$dir/state/unencrypted"
printf 'RELEASE_NAME=Test OS\nRELEASE_BOARD=board-x\n' > "$dir/root/etc/lsb-release"
cat > "$dir/root/usr/sbin/tavrin-firmwareupdate" <<'EOF_UPDATER'
#!/bin/sh
echo '{"model-a": {"host": {"keys": {"root": "b11d", "recovery": "c0de"}}}}'
EOF_UPDATER
chmod 755 "$dir/root/usr/sbin/tavrin-firmwareupdate"
touch "$dir/state/dev_image/etc/lsb-factory" "$dir/state/stateful.txt"
partition "$dir/root" "$dir/disk0p5" ext4
partition "$dir/state" "$dir/disk0p1" ext4
partition "" /mnt/usb/stick1 ext4

# The firmware image of the read-only hash and the outside tools.
truncate -s 64K "$dir/image.bin"
printf '0x00000000:0x00007FFF RO_SECTION\n0x00001000:0x00001FFF RO_VPD\n0x00008000:0x0000FFFF TRX\n' > "$dir/fmap"
fake sh "if [ \"\$2\" = '. /usr/sbin/partscribe.sh; load_base_vars; get_fixed_dst_drive;' ]; then
  echo '$dir/disk0'; exit 0
fi
exec /bin/sh \"\$@\""
fake cat "if [ \"\$*\" = /etc/lsb-release ]; then printf 'NAME=Shim\nVERSION=7\n'; else exec /bin/cat \"\$@\"; fi"
fake pvdisplay "printf '  \n'"
fake vexpart "printf '       start        size    part  contents\n        2048       32768       5  Label: \"ROOT-A\"\n'"
fake tavrid "printf \"SKU='1'\nCONFIG_INDEX='2'\nFIRMWARE_MANIFEST_KEY='model-a'\n\""
fake tavr_config "printf 'm1\n'"
fake tpm_version "printf 'TPM 2.0 Version Info:\n Chip Version: 1.2.3.4\n'"
fake ambrick_client "printf 'Status: ok\n'"
fake tavrsystem "printf 'hwid=TEST A-B # the id\nwpsw_cur=1\n'"
fake qmvtool 'case "$*" in
  "-a -I -M") echo "CAP_X=1" ;;
  "-a -i -M") echo "BID=0x10" ;;
  "-a -f -M") echo "RO_FW=1.2" ;;
  "-a -B") echo "  provisioned  " ;;
  "-a -A") echo "hash: 00ff" ;;
  *) echo "unexpected qmvtool $*" >&2; exit 9 ;;
esac'
fake fwforge 'case "$1 $2" in
  "read --region") echo "reading RO_QMVVD"; printf "............DCBA" > "$4" ;;
  "flash --wp-status") echo "WP status: enabled" ;;
  "dump_fmap -F") cat "'"$dir"'/fmap" ;;
  show*) echo "hwid 0x100 0x80" ;;
  read*) cp "'"$dir"'/image.bin" "$2" ;;
esac'
fake mcuprobe 'case "$*" in
  flashprotect) echo "Flash protect flags: 0x0000000b wp_gpio_asserted" ;;
  "qbd get") printf "<tag> is one of:\n  1: SKU_ID\n" >&2; exit 1 ;;
  "qbd get 1") echo "As uint: 42" ;;
esac'

collectors="ap_write_protect aprov_status device_ap_ro_hash ec_write_protect factory_instal_shim_version
partition_table qbd_data qmv_ap_ro_hash qmv_board_id qmv_capabilities qmv_firmware_version release_image_info
release_image_stateful_partition ro_qmvvd_board_id ro_vpd rw_vpd signing_keys tavrsystem tpm_status tpm_version"
file_name=$'prelvik_m1\n_S123.json'

run "$DORVENQ" fai --save-to-usb --output-path "$dir/out.json"
expect_eq "$status" 0 "run with the stick: status"
expect_eq "$(cat "$dir/stderr")" "Succeed to save $file_name in /mnt/usb/stick1."$'\n'"Writing result to $dir/out.json." \
  "run with the stick: standard error"
# The region read shares standard output and comes before the document.
{ printf 'reading RO_QMVVD\n'; cat "$dir/out.json"; printf '\n'; } | cmp -s - "$dir/stdout" ||
  fail "standard output is not the region read's line and the output file with a line feed"
cp "$dir/stdout" "$dir/expected_stdout"
doc=$(cat "$dir/out.json")
expect_eq "$(grep -o '^  "[a-z_]*"' "$dir/out.json" | tr -d ' "' | tr '\n' ' ')" "$(echo $collectors) " "collectors"
for needle in '"stable_device_secret_DO_NOT_SHARE": "<redacted>"' '"gbind_attribute": "<redacted>"' \
  '"ubind_attribute": "<redacted>"' '"region": "US"' '"serial_number": "S123"' '"check_enrollment": "1"' \
  '"ro_qmvvd_board_id": "ABCD"' '"SKU_ID": 42' '"root": "b11d"' '"RELEASE_BOARD": "board-x"' \
  '"aprov_status": "provisioned"' '"status": "enabled"' '"hwid": "TEST A-B"' '"VERSION": "7"' \
  '"stateful.txt"' '"type": "Label: \"ROOT-A\""' '"Chip Version": "1.2.3.4"'; do
  expect_contains "$doc" "$needle" "document"
done
expect_eq "$(grep -c '^  "device_ap_ro_hash": "[0-9a-f]\{64\}",$' "$dir/out.json")" 1 "read-only firmware hash"
expect_eq "$(grep -c " $dir/tmp/" /proc/self/mounts)" 0 "mounts left after the run"
mount -t ext4 -o ro /mnt/usb/stick1 "$dir/check" || fail "cannot mount the stick to check it"
cmp -s "$dir/check/$file_name" "$dir/out.json" || fail "the stick's file differs from the output file"
umount "$dir/check"

# prelvik without arguments runs the same inspection.
run "$PRELVIK"
expect_eq "$status" 0 "prelvik without arguments: status"
cmp -s "$dir/stdout" "$dir/expected_stdout" || fail "prelvik without arguments: standard output differs"

# The stick's content is not trusted: a symbolic link in the file's place is not followed (the stick
# stays mounted, as after any failed write); a name that would leave the stick's top directory is refused
# before anything is mounted.
mount -t ext4 /mnt/usb/stick1 "$dir/check" && ln -sf "$dir/target" "$dir/check/$file_name" && umount "$dir/check" ||
  fail "cannot put a symbolic link on the stick"
run "$DORVENQ" fai --save-to-usb
expect_eq "$status" 1 "symbolic link on the stick: status"
expect_eq "$(cat "$dir/stderr")" "Error: Too many levels of symbolic links (os error 40)" "symbolic link on the stick"
[ -e "$dir/target" ] && fail "the write followed the symbolic link on the stick"
unmount_below "$dir/tmp"
printf '../S123' > /sys/firmware/vpd/ro/serial_number
run "$DORVENQ" fai --save-to-usb
expect_eq "$status" 1 "serial number with a slash: status"
expect_eq "$(cat "$dir/stderr")" "Error: Invalid file name for the USB stick: \"prelvik_m1
_../S123.json\" contains \"/\"." "serial number with a slash"
expect_eq "$(grep -c " $dir/tmp/" /proc/self/mounts)" 0 "mounts left after refusing the file name"
printf 'S123' > /sys/firmware/vpd/ro/serial_number

# The stick removed: the document is printed, the mount error reported, no output file written.
rm /mnt/usb/stick1
for program in "DORVENQ fai" PRELVIK; do
  set -- $program
  rm -f "$dir/out.json"
  run "${!1}" "${@:2}" --save-to-usb -o "$dir/out.json"
  expect_eq "$status" 1 "$program without the stick: status"
  cmp -s "$dir/stdout" "$dir/expected_stdout" || fail "$program without the stick: standard output differs"
  expect_contains "$(cat "$dir/stderr")" "Error: No mountable USB device is available. Do not remove factory shim before this operation.

Caused by:
    Failed to mount: " "$program without the stick"
  expect_eq "$(head -c 7 "$dir/stderr")" "Error: " "$program without the stick: report first"
  [ -e "$dir/out.json" ] && fail "$program without the stick: output file written"
done

finish
