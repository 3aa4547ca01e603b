# The machine of the whole-run tests, inside the private mount namespace that the test entered: tmpfs over
# /sys/firmware (the vital product data) and /mnt (the factory settings file); the release image's
# partitions 5 and 1, a second root partition without its release file, and the USB stick, each an ext4
# image on its own loop device reached under the name the partition rule gives (the kernel reads no
# partition tables); a firmware image of distinct bytes; and fakes of every outside tool. Source it after
# script_helpers.sh.
#
# The run's PATH holds only $dir/bin, where each fake is a wrapper that counts the program starts in
# $dir/starts, runs the fake itself ($dir/impl/<name>) and then, when $dir/hook.<count> exists, sources it:
# a hook makes the next operation fail (moving $dir/bin away fails the next program start, removing a
# device link the next mount). Files the fixture keeps apart for checking: $dir/images/*.img.

# Enters a private mount namespace (running the test script again there) and makes the machine; skips
# where root, loop devices or ext4 are missing.
start_inspection_machine() {
  enter_private_mount_namespace "$@"
  [ -e /dev/loop-control ] || skip "no loop devices"
  grep -qw ext4 /proc/filesystems || skip "the kernel has no ext4"
  make_inspection_machine
}

make_inspection_machine() {
  make_mount_test_dir inspection_machine
  mkdir "$dir/check" "$dir/impl" "$dir/images"
  mount_tmpfs_over /sys/firmware || skip "cannot mount tmpfs over /sys/firmware"
  mount_tmpfs_over /mnt || skip "cannot mount tmpfs over /mnt"

  # The vital product data, with secrets, and the factory settings naming the stick (partition 3 of it;
  # the stick's partition 1 is used).
  mkdir -p /sys/firmware/vpd/ro /sys/firmware/vpd/rw /mnt/stateful_partition/dev_image/etc /mnt/usb
  printf 'S123' > /sys/firmware/vpd/ro/serial_number
  printf 'ro-secret-5f1e\n' > /sys/firmware/vpd/ro/stable_device_secret_DO_NOT_SHARE
  printf 'US\n' > /sys/firmware/vpd/ro/region
  printf 'ubind-secret-77c2\n' > /sys/firmware/vpd/rw/ubind_attribute
  printf 'gbind-secret-9a04\n' > /sys/firmware/vpd/rw/gbind_attribute
  printf '1\n' > /sys/firmware/vpd/rw/check_enrollment
  printf '# factory\nREAL_USB_DEV="/mnt/usb/stick3" # the shim\n' > /mnt/stateful_partition/dev_image/etc/lsb-factory

  # The release image's root (partition 5) with the release file and the firmware updater, its stateful
  # partition (partition 1, no volume group), a root without the release file, and the stick.
  mkdir -p "$dir/root/etc" "$dir/root/usr/sbin" "$dir/bare/usr/sbin" "$dir/state/dev_image/etc" \
    "$dir/state/unencrypted/import_extensions/extensions" "$dir/state/unencrypted/dlc-factory-images/d1/package"
  printf 'RELEASE_NAME=Test OS\nRELEASE_BOARD=board-x\n# no pair\nTRACK=a=b\n' > "$dir/root/etc/lsb-release"
  cat > "$dir/root/usr/sbin/tavrin-firmwareupdate" <<'EOF_UPDATER'
#!/bin/sh
printf '%s\n' '{"model-b": {"host": {"keys": {"root": "0bad"}}},' \
  ' "model-a": {"host": {"versions": {"ro": "1.0"}, "keys": {"root": "b11d", "recovery": "c0de"}}}}'
EOF_UPDATER
  chmod 755 "$dir/root/usr/sbin/tavrin-firmwareupdate"
  touch "$dir/state/dev_image/etc/lsb-factory" "$dir/state/stateful.txt" \
    "$dir/state/unencrypted/import_extensions/extensions/x.bmq" \
    "$dir/state/unencrypted/import_extensions/extensions/y.txt" \
    "$dir/state/unencrypted/dlc-factory-images/d1/package/dlc.img"
  partition "$dir/root" "$dir/disk0p5" ext4
  partition "$dir/state" "$dir/disk0p1" ext4
  partition "$dir/bare" "$dir/bare_root" ext4
  partition "" /mnt/usb/stick1 ext4
  mv "$dir"/*.img "$dir/images/"

  # The firmware image: RO_SECTION [0, 0x8000) with RO_VPD [0x1000, 0x2000) inside, TRX [0x8000,
  # 0x10000) with the HWID at 0x100 (0x80 bytes) and its digest at 0x30 (0x20 bytes) inside.
  head -c 65536 /dev/urandom > "$dir/image.bin"
  printf '0x00000000:0x00007FFF RO_SECTION\n0x00001000:0x00001FFF RO_VPD\n8000:FFFF TRX\n' > "$dir/fmap"

  machine_fake sh "if [ \"\$2\" = '. /usr/sbin/partscribe.sh; load_base_vars; get_fixed_dst_drive;' ]; then
  echo ' $dir/disk0 '; exit 0
fi
exec /bin/sh \"\$@\""
  machine_fake cat "if [ \"\$*\" = /etc/lsb-release ]; then printf 'NAME=Shim\nVERSION=7\n'; else exec /bin/cat \"\$@\"; fi"
  machine_fake pvdisplay "printf '  \n'"
  machine_fake vexpart "printf '       start        size    part  contents\n        2048       32768       5  Label: \"ROOT-A\"\n       34816          64      12  EFI  System\n'"
  machine_fake tavrid "printf \"SKU='1'\nCONFIG_INDEX='2'\nFIRMWARE_MANIFEST_KEY='model-a'\n\""
  machine_fake tavr_config "printf 'm1\n'"
  machine_fake tpm_version "printf 'TPM 2.0 Version Info:\n Chip Version: 1.2.3.4\n'"
  machine_fake ambrick_client "printf 'Status: ok\n'; echo 'tpm noise' >&2; exit 4"
  machine_fake tavrsystem "printf 'hwid=TEST A-B # the id\nwpsw_cur=1\n#comment=x\n'"
  machine_fake qmvtool 'case "$*" in
  "-a -I -M") echo "CAP_X=1" ;;
  "-a -i -M") echo "BID=0x10" ;;
  "-a -f -M") echo "RO_FW=1.2" ;;
  "-a -B") echo "  provisioned  " ;;
  "-a -A") echo "hash: 00ff" ;;
  *) echo "unexpected qmvtool $*" >&2; exit 9 ;;
esac'
  machine_fake fwforge 'case "$1 $2" in
  "read --region") { echo "reading RO_QMVVD"; } 2> /dev/null; printf "............DCBA" > "$4" ;;
  "flash --wp-status") echo "WP status: enabled" ;;
  "dump_fmap -F") cat "'"$dir"'/fmap" ;;
  show*) echo "hwid 0x100 0x80" ;;
  read*) cp "'"$dir"'/image.bin" "$2" ;;
esac'
  machine_fake mcuprobe 'case "$*" in
  flashprotect) echo "Flash protect flags: 0x0000000b wp_gpio_asserted" ;;
  "qbd get") printf "  7: EARLY\n<tag> is one of:\n  1: SKU_ID\n  3: BOARD_REV\n" >&2; exit 1 ;;
  "qbd get 1") echo "As uint: 42" ;;
  "qbd get 3") echo " rev 3 " ;;
esac'
  echo 0 > "$dir/starts"
  run_path=$dir/bin
}

# A fake program `name`: its body in $dir/impl (with the system's PATH), behind the counting wrapper.
machine_fake() {  # name body
  printf '#!/bin/sh\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\n%s\n' "$2" > "$dir/impl/$1"
  cat > "$dir/bin/$1" <<EOF_WRAPPER
#!/bin/sh
dir='$dir'
PATH=/usr/sbin:/usr/bin:/sbin:/bin
n=\$((\$(cat '$dir/starts') + 1))
echo "\$n" > '$dir/starts'
echo "\$n $1 \$*" >> '$dir/starts.log'
'$dir/impl/$1' "\$@"
rc=\$?
[ -e '$dir/hook.'"\$n" ] && . '$dir/hook.'"\$n"
exit \$rc
EOF_WRAPPER
  chmod 755 "$dir/impl/$1" "$dir/bin/$1"
}

# Runs a command as run does, with only the fakes on PATH and the start counter reset, for at most 60 s.
machine_run() {
  echo 0 > "$dir/starts"
  local timeout
  timeout=$(command -v timeout)
  PATH="$dir/bin" TMPDIR="$dir/tmp" "$timeout" 60 "$@" > "$dir/stdout" 2> "$dir/stderr"
  status=$?
}

# The checksums of the partition images, for comparing before and after a run.
image_sums() { (cd "$dir/images" && md5sum disk0p5.img disk0p1.img bare_root.img); }
mounted_below() { grep -c " $dir/" /proc/self/mounts; }
# The names on the stick, one a line.
stick_content() {
  mount -t ext4 -o ro /mnt/usb/stick1 "$dir/check" || { echo "<cannot mount the stick>"; return; }
  ls -A "$dir/check"
  umount "$dir/check"
}
