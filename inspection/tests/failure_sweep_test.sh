#!/usr/bin/env bash
# Every failure point of the whole run with the built-in configuration and the USB copy, on the machine of
# machine.sh: each program start failing in turn, each mount, each file read and each write. A hook after
# the n-th program start breaks the next operation (see machine.sh). For each point: the run never
# reports success, its standard error is the report for that step, standard output holds the document
# only where the failure comes after it, what is left mounted is what a failure at that step leaves, and
# nothing reaches the stick or the output file after a failure before them.
set -u
. "$SOURCE_DIR/testing/script_lib.sh"
. "$SOURCE_DIR/inspection/tests/script_helpers.sh"
. "$SOURCE_DIR/inspection/tests/machine.sh"
start_inspection_machine "$@"
machine_fake vgchange 'echo "  vg0 is busy" >&2; exit 5'
cp -a /sys/firmware/vpd "$dir/vpd.orig"
cp /mnt/stateful_partition/dev_image/etc/lsb-factory "$dir/lsb-factory.orig"
cp "$dir/impl/pvdisplay" "$dir/pvdisplay.orig"
declare -A link_target=()
for link in "$dir/disk0p5" "$dir/disk0p1" /mnt/usb/stick1; do link_target[$link]=$(readlink "$link"); done

# Puts back what a failure point changed.
reset_machine() {
  unmount_below "$dir/tmp"
  rm -rf "$dir"/tmp/* "$dir"/hook.* "$dir/out.json"
  [ -e "$dir/bin.off" ] && mv "$dir/bin.off" "$dir/bin"
  for link in "${!link_target[@]}"; do ln -sfn "${link_target[$link]}" "$link"; done
  rm -rf /sys/firmware/vpd && cp -a "$dir/vpd.orig" /sys/firmware/vpd
  cp "$dir/lsb-factory.orig" /mnt/stateful_partition/dev_image/etc/lsb-factory
  cp "$dir/pvdisplay.orig" "$dir/impl/pvdisplay"
  mount -t ext4 /mnt/usb/stick1 "$dir/check" && rm -rf "$dir/check"/prelvik_*
  umount "$dir/check"
}

sums=$(image_sums)
machine_run "$DORVENQ" fai --save-to-usb
expect_eq "$status" 0 "good run: status"
expect_eq "$(cat "$dir/starts")" 27 "good run: program starts"
cp "$dir/stdout" "$dir/document"
reset_machine

fails_next_start='mv "$dir/bin" "$dir/bin.off"'
enoent='No such file or directory (os error 2)'
collect_failed() {  # name cause...
  local name=$1 k=0
  shift
  printf 'Error: Failed to collect "%s".\n\nCaused by:' "$name"
  if [ "$#" -eq 1 ]; then printf '\n    %s' "$1"; return; fi
  for cause in "$@"; do printf '\n%5d: %s' "$k" "$cause"; k=$((k + 1)); done
}
# What the last mount attempt (vfat) of a missing device gives depends on whether the kernel has vfat.
if grep -qw vfat /proc/filesystems; then no_device=$enoent; else no_device="No such device (os error 19)"; fi
# A device with no file system on it: the vfat attempt's error likewise.
partition "" "$dir/blank" none
if grep -qw vfat /proc/filesystems; then no_file_system="Invalid argument (os error 22)"; else no_file_system="No such device (os error 19)"; fi
no_stick='Error: No mountable USB device is available. Do not remove factory shim before this operation.'

# After the start | hook | report | standard output (none, the region read's line, or that line and the
# document) | mounts left
p_after=() p_hook=() p_report=() p_output=() p_mounts=()
point() { p_after+=("$1") p_hook+=("$2") p_report+=("$3") p_output+=("$4") p_mounts+=("$5"); }
# Each program start failing in turn: a command collector's as the bare system error, a built-in's under
# its name, the hash's with its step; the USB copy's after the document.
point 0 "$fails_next_start" "Error: $enoent" none 0
point 1 "$fails_next_start" "Error: $enoent" none 0
point 2 "$fails_next_start" "$(collect_failed device_ap_ro_hash "Failed to dump BIOS." "$enoent")" none 0
point 3 "$fails_next_start" "$(collect_failed device_ap_ro_hash "Failed to get AP RO hash sections." \
  "Failed to get FMAP from \$T/bios.bin" "$enoent")" none 0
point 4 "$fails_next_start" "$(collect_failed device_ap_ro_hash "Failed to get AP RO hash sections." \
  "Failed to get HWID sections from \$T/bios.bin" "$enoent")" none 0
for after in 5 6; do point $after "$fails_next_start" "Error: $enoent" none 0; done
for after in 7 8; do point $after "$fails_next_start" "$(collect_failed partition_table "$enoent")" none 0; done
for after in 9 10 11; do point $after "$fails_next_start" "$(collect_failed qbd_data "$enoent")" none 0; done
for after in 12 13 14 15; do point $after "$fails_next_start" "Error: $enoent" none 0; done
point 16 "$fails_next_start" "$(collect_failed release_image_info "$enoent")" none 0
for after in 17 18; do
  point $after "$fails_next_start" "$(collect_failed release_image_stateful_partition "$enoent")" none 0
done
point 19 "$fails_next_start" "$(collect_failed ro_qmvvd_board_id "$enoent")" none 0
for after in 20 21; do point $after "$fails_next_start" "$(collect_failed signing_keys "$enoent")" region 0; done
for after in 22 23 24; do point $after "$fails_next_start" "Error: $enoent" region 0; done
for after in 25 26; do point $after "$fails_next_start" "Error: $enoent" document 0; done
# Each mount failing: the device is gone.
point 16 'rm "$dir/disk0p5"' "$(collect_failed release_image_info "Failed to mount: $no_device")" none 0
point 18 'rm "$dir/disk0p1"' "$(collect_failed release_image_stateful_partition "Failed to mount: $no_device")" none 0
point 20 'rm "$dir/disk0p5"' "$(collect_failed signing_keys "Failed to mount: $no_device")" region 0
point 26 'rm /mnt/usb/stick1' "$no_stick"$'\n\nCaused by:\n    '"Failed to mount: $enoent" document 0
point 26 'ln -sfn "$(readlink "$dir/blank")" /mnt/usb/stick1' \
  "$no_stick"$'\n\nCaused by:\n    '"Failed to mount: $no_file_system" document 0
# The stick's name led to the fixed drive's partition 5 by the time it is looked at.
point 26 'ln -sfn "$(readlink "$dir/disk0p5")" /mnt/usb/stick1' \
  "$no_stick"$'\n\nCaused by:\n    '"The USB partition /mnt/usb/stick1 is on the fixed drive $dir/disk0." document 0
# Each file read failing; a failure between mount and unmount leaves the partition mounted.
point 4 'rm "$dir"/tmp/inspection-*/bios.bin' "$(collect_failed device_ap_ro_hash "Failed to calculate AP RO hash." \
  "$enoent")" none 0
point 16 'ln -sfn "$(readlink "$dir/bare_root")" "$dir/disk0p5"' "$(collect_failed release_image_info "$enoent")" none 1
point 20 'ln -sfn "$(readlink "$dir/bare_root")" "$dir/disk0p5"' "$(collect_failed signing_keys "$enoent")" region 1
point 19 'ln -sfn missing /sys/firmware/vpd/ro/region' "$(collect_failed ro_vpd "$enoent")" region 0
point 19 'ln -sfn missing /sys/firmware/vpd/rw/gbind_attribute' "$(collect_failed rw_vpd "$enoent")" region 0
point 24 'rm /mnt/stateful_partition/dev_image/etc/lsb-factory' "Error: $enoent" document 0
point 24 'echo "USB_DEV=/dev/sdb3" > /mnt/stateful_partition/dev_image/etc/lsb-factory' \
  "Error: Unable to get the path of dev image." document 0
point 25 'rm /sys/firmware/vpd/ro/serial_number' "Error: $enoent" document 0
# The volume group on the stateful partition cannot be activated.
point 17 'printf "  vg0\n" > "$dir/pvdisplay.out"; echo "cat \"$dir/pvdisplay.out\"" >> "$dir/impl/pvdisplay"' \
  "$(collect_failed release_image_stateful_partition "Process returns error code: 5")"$'\n    stderr:   vg0 is busy\n    ' none 0

for k in "${!p_after[@]}"; do
  after=${p_after[$k]} hook=${p_hook[$k]} report=${p_report[$k]} output=${p_output[$k]} mounts=${p_mounts[$k]}
  what="failure after start $after ($hook)"
  printf '%s\n' "$hook" > "$dir/hook.$after"
  [ "$after" -eq 0 ] && . "$dir/hook.0"
  machine_run "$DORVENQ" fai --save-to-usb -o "$dir/out.json"
  expect_eq "$status" 1 "$what: status"
  report=${report//\$T/$dir/tmp/T}
  expect_eq "$(sed 's/inspection-....../T/g' "$dir/stderr")" "$report" "$what: standard error"
  if [ "$output" = document ]; then
    cmp -s "$dir/stdout" "$dir/document" || fail "$what: standard output is not the document"
  elif [ "$output" = region ]; then
    expect_eq "$(cat "$dir/stdout")" "reading RO_QMVVD" "$what: standard output"
  else
    expect_eq "$(cat "$dir/stdout")" "" "$what: standard output"
  fi
  expect_eq "$(mounted_below)" "$mounts" "$what: mounts left"
  [ -e "$dir/out.json" ] && fail "$what: output file written"
  expect_eq "$(ls "$dir/tmp" | grep -c ro_qmvvd)" 0 "$what: region file left"
  reset_machine
  expect_eq "$(stick_content)" "lost+found" "$what: the stick"
done

# Each write failing: the output file after the USB copy (which stays), and standard output before both.
machine_run "$DORVENQ" fai --save-to-usb -o "$dir/no/such/out.json"
expect_eq "$status" 1 "unwritable output file: status"
cmp -s "$dir/stdout" "$dir/document" || fail "unwritable output file: standard output is not the document"
expect_eq "$(cat "$dir/stderr")" "Succeed to save prelvik_m1
_S123.json in /mnt/usb/stick1.
Writing result to $dir/no/such/out.json.
Error: Failed to write result to output file.

Caused by:
    $enoent" "unwritable output file: standard error"
expect_eq "$(stick_content)" "lost+found"$'\n'"prelvik_m1"$'\n'"_S123.json" "unwritable output file: the stick"
reset_machine
echo 0 > "$dir/starts"
PATH="$dir/bin" TMPDIR="$dir/tmp" "$DORVENQ" fai --save-to-usb -o "$dir/out.json" > /dev/full 2> "$dir/stderr"
expect_eq "$?" 1 "full standard output: status"
expect_eq "$(cat "$dir/stderr")" "Error: Failed to write to standard output.

Caused by:
    No space left on device (os error 28)" "full standard output: standard error"
expect_eq "$(stick_content)" "lost+found" "full standard output: the stick"
[ -e "$dir/out.json" ] && fail "full standard output: output file written"
reset_machine

# The stick gone: nothing there to mount, nothing mounted, nothing unmounted.
rm /mnt/usb/stick1
traced_run "$DORVENQ" fai --save-to-usb
expect_eq "$status" 1 "stick gone: status"
expect_eq "$(sed -n '/lsb-factory/,$p' "$dir/transcript" | sed 's/ = -1 .*/ = -1/')" 'openat(AT_FDCWD, "/mnt/stateful_partition/dev_image/etc/lsb-factory", O_RDONLY|O_CLOEXEC|O_PATH) = fd
mkdir("$T5", 0700) = 0
exec "$D/bin/tavr_config", ["tavr_config", "/", "name"] | null captured captured
openat(AT_FDCWD, "/sys/firmware/vpd/ro/serial_number", O_RDONLY|O_CLOEXEC) = fd
exec "$D/bin/sh", ["sh", "-c", ". /usr/sbin/partscribe.sh; load_base_vars; get_fixed_dst_drive;"] | null captured captured
openat(AT_FDCWD, "/mnt/usb/stick1", O_RDONLY|O_CLOEXEC|O_PATH) = -1' "stick gone: transcript of the copy"
reset_machine

expect_eq "$(image_sums)" "$sums" "partition images after the sweep"
finish
