#!/usr/bin/env bash
# The whole inspection run with the built-in configuration on the machine of machine.sh (root, loop
# devices, a private mount namespace): the whole transcript of what the run does to the machine (every
# directory made, file opened, program started with its argv and standard streams, mount with its flags
# and unmount, in order), the whole standard output and error, and the end state (partition images
# unchanged, nothing left mounted, the stick holding only the result file). Then hostile ground: the
# factory settings file as something that is not a small regular file, or naming something that is no
# block device or lies on the fixed drive; a run started with SIGCHLD ignored; a stick holding a
# set-user-ID program and a device node with a link, a device node, a FIFO or a directory under the
# result's name, a stick that cannot be unmounted, and a stick (and an output file system) that cannot
# keep what is written to it.
set -u
. "$SOURCE_DIR/testing/script_lib.sh"
. "$SOURCE_DIR/inspection/tests/script_helpers.sh"
. "$SOURCE_DIR/inspection/tests/machine.sh"
start_inspection_machine "$@"

# The read-only hash covers RO_SECTION and TRX less RO_VPD, the HWID and its digest:
# [0, 0x1000), [0x2000, 0x8030), [0x8050, 0x8100), [0x8180, 0x10000), in 16-byte blocks.
hash=$( (dd if="$dir/image.bin" bs=16 skip=0 count=256; dd if="$dir/image.bin" bs=16 skip=512 count=1539
  dd if="$dir/image.bin" bs=16 skip=2053 count=11; dd if="$dir/image.bin" bs=16 skip=2072 count=2024) 2>/dev/null |
  sha256sum | cut -d' ' -f1)
document='{
  "ap_write_protect": {
    "status": "enabled"
  },
  "aprov_status": "provisioned",
  "device_ap_ro_hash": "'$hash'",
  "ec_write_protect": {
    "flags": "0x0000000b wp_gpio_asserted"
  },
  "factory_instal_shim_version": {
    "NAME": "Shim",
    "VERSION": "7"
  },
  "partition_table": [
    {
      "partition": "5",
      "size": "32768",
      "start": "2048",
      "type": "Label: \"ROOT-A\""
    },
    {
      "partition": "12",
      "size": "64",
      "start": "34816",
      "type": "EFI  System"
    }
  ],
  "qbd_data": {
    "BOARD_REV": "rev 3",
    "SKU_ID": 42
  },
  "qmv_ap_ro_hash": {
    "hash": "00ff"
  },
  "qmv_board_id": {
    "BID": "0x10"
  },
  "qmv_capabilities": {
    "CAP_X": "1"
  },
  "qmv_firmware_version": {
    "RO_FW": "1.2"
  },
  "release_image_info": {
    "RELEASE_BOARD": "board-x",
    "RELEASE_NAME": "Test OS"
  },
  "release_image_stateful_partition": [
    "dev_image",
    "lost+found",
    "stateful.txt",
    "unencrypted",
    "dev_image/etc",
    "unencrypted/import_extensions/extensions/x.bmq",
    "unencrypted/dlc-factory-images/d1/package/dlc.img"
  ],
  "ro_qmvvd_board_id": "ABCD",
  "ro_vpd": {
    "region": "US",
    "serial_number": "S123",
    "stable_device_secret_DO_NOT_SHARE": "<redacted>"
  },
  "rw_vpd": {
    "check_enrollment": "1",
    "gbind_attribute": "<redacted>",
    "ubind_attribute": "<redacted>"
  },
  "signing_keys": {
    "recovery": "c0de",
    "root": "b11d"
  },
  "tavrsystem": {
    "hwid": "TEST A-B",
    "wpsw_cur": "1"
  },
  "tpm_status": {
    "Status": "ok"
  },
  "tpm_version": {
    "Chip Version": "1.2.3.4",
    "TPM 2.0 Version Info": ""
  }
}'
# The collectors in name order. $T<n> is the n-th temporary directory made; $D the test's directory.
read -r -d '' collection <<'EOF_TRANSCRIPT'
exec "$D/bin/fwforge", ["fwforge", "flash", "--wp-status", "--ignore-hw"] | null captured captured
exec "$D/bin/qmvtool", ["qmvtool", "-a", "-B"] | null captured captured
mkdir("$T1", 0700) = 0
exec "$D/bin/fwforge", ["fwforge", "read", "$T1/bios.bin"] | null captured captured
exec "$D/bin/fwforge", ["fwforge", "dump_fmap", "-F", "$T1/bios.bin"] | null captured captured
exec "$D/bin/fwforge", ["fwforge", "show", "$T1/bios.bin"] | null captured captured
openat(AT_FDCWD, "$T1/bios.bin", O_RDONLY|O_CLOEXEC) = fd
exec "$D/bin/mcuprobe", ["mcuprobe", "flashprotect"] | null captured captured
exec "$D/bin/cat", ["cat", "/etc/lsb-release"] | null captured captured
exec "$D/bin/sh", ["sh", "-c", ". /usr/sbin/partscribe.sh; load_base_vars; get_fixed_dst_drive;"] | null captured captured
exec "$D/bin/vexpart", ["vexpart", "show", "-q", "$D/disk0"] | null captured captured
exec "$D/bin/mcuprobe", ["mcuprobe", "qbd", "get"] | null captured captured
exec "$D/bin/mcuprobe", ["mcuprobe", "qbd", "get", "1"] | null captured captured
exec "$D/bin/mcuprobe", ["mcuprobe", "qbd", "get", "3"] | null captured captured
exec "$D/bin/qmvtool", ["qmvtool", "-a", "-A"] | null captured captured
exec "$D/bin/qmvtool", ["qmvtool", "-a", "-i", "-M"] | null captured captured
exec "$D/bin/qmvtool", ["qmvtool", "-a", "-I", "-M"] | null captured captured
exec "$D/bin/qmvtool", ["qmvtool", "-a", "-f", "-M"] | null captured captured
exec "$D/bin/sh", ["sh", "-c", ". /usr/sbin/partscribe.sh; load_base_vars; get_fixed_dst_drive;"] | null captured captured
mkdir("$T2", 0700) = 0
mount("$D/disk0p5", "$T2", "ext4", MS_RDONLY, NULL) = 0
openat(AT_FDCWD, "$T2/etc/lsb-release", O_RDONLY|O_CLOEXEC) = fd
umount2("$T2", 0) = 0
exec "$D/bin/sh", ["sh", "-c", ". /usr/sbin/partscribe.sh; load_base_vars; get_fixed_dst_drive;"] | null captured captured
exec "$D/bin/pvdisplay", ["pvdisplay", "-C", "--quiet", "--noheadings", "--separator", "'|'", "-o", "vg_name", "$D/disk0p1"] | null captured captured
mkdir("$T3", 0700) = 0
mount("$D/disk0p1", "$T3", "ext4", MS_RDONLY, NULL) = 0
openat(AT_FDCWD, "$T3", O_RDONLY|O_NONBLOCK|O_CLOEXEC|O_DIRECTORY) = fd
openat(AT_FDCWD, "$T3/dev_image", O_RDONLY|O_NONBLOCK|O_CLOEXEC|O_DIRECTORY) = fd
openat(AT_FDCWD, "$T3/unencrypted/import_extensions/extensions", O_RDONLY|O_NONBLOCK|O_CLOEXEC|O_DIRECTORY) = fd
openat(AT_FDCWD, "$T3/unencrypted/dlc-factory-images", O_RDONLY|O_NONBLOCK|O_CLOEXEC|O_DIRECTORY) = fd
umount2("$T3", 0) = 0
openat(AT_FDCWD, "$D/tmp/ro_qmvvdXXXXXX", O_RDWR|O_CREAT|O_EXCL|O_CLOEXEC, 0600) = fd
exec "$D/bin/fwforge", ["fwforge", "read", "--region", "RO_QMVVD", "$D/tmp/ro_qmvvdXXXXXX"] | inherited inherited inherited
openat(AT_FDCWD, "$D/tmp/ro_qmvvdXXXXXX", O_RDONLY|O_CLOEXEC) = fd
unlink("$D/tmp/ro_qmvvdXXXXXX") = 0
pread64(fd, "DCBA", 4, 12) = 4
openat(AT_FDCWD, "/sys/firmware/vpd/ro", O_RDONLY|O_NONBLOCK|O_CLOEXEC|O_DIRECTORY) = fd
openat(AT_FDCWD, "/sys/firmware/vpd/ro/region", O_RDONLY|O_CLOEXEC) = fd
openat(AT_FDCWD, "/sys/firmware/vpd/ro/serial_number", O_RDONLY|O_CLOEXEC) = fd
openat(AT_FDCWD, "/sys/firmware/vpd/ro/stable_device_secret_DO_NOT_SHARE", O_RDONLY|O_CLOEXEC) = fd
openat(AT_FDCWD, "/sys/firmware/vpd/rw", O_RDONLY|O_NONBLOCK|O_CLOEXEC|O_DIRECTORY) = fd
openat(AT_FDCWD, "/sys/firmware/vpd/rw/check_enrollment", O_RDONLY|O_CLOEXEC) = fd
openat(AT_FDCWD, "/sys/firmware/vpd/rw/gbind_attribute", O_RDONLY|O_CLOEXEC) = fd
openat(AT_FDCWD, "/sys/firmware/vpd/rw/ubind_attribute", O_RDONLY|O_CLOEXEC) = fd
exec "$D/bin/sh", ["sh", "-c", ". /usr/sbin/partscribe.sh; load_base_vars; get_fixed_dst_drive;"] | null captured captured
mkdir("$T4", 0700) = 0
mount("$D/disk0p5", "$T4", "ext4", MS_RDONLY, NULL) = 0
exec "$T4/usr/sbin/tavrin-firmwareupdate", ["$T4/usr/sbin/tavrin-firmwareupdate", "--manifest"] | null captured captured
umount2("$T4", 0) = 0
exec "$D/bin/tavrid", ["tavrid"] | null captured captured
exec "$D/bin/tavrsystem", ["tavrsystem"] | null captured captured
exec "$D/bin/ambrick_client", ["ambrick_client", "--status"] | null captured captured
exec "$D/bin/tpm_version", ["tpm_version"] | null captured captured
EOF_TRANSCRIPT
read -r -d '' usb_mount <<'EOF_TRANSCRIPT'
openat(AT_FDCWD, "/mnt/stateful_partition/dev_image/etc/lsb-factory", O_RDONLY|O_CLOEXEC|O_PATH) = fd
mkdir("$T5", 0700) = 0
exec "$D/bin/tavr_config", ["tavr_config", "/", "name"] | null captured captured
openat(AT_FDCWD, "/sys/firmware/vpd/ro/serial_number", O_RDONLY|O_CLOEXEC) = fd
exec "$D/bin/sh", ["sh", "-c", ". /usr/sbin/partscribe.sh; load_base_vars; get_fixed_dst_drive;"] | null captured captured
openat(AT_FDCWD, "/mnt/usb/stick1", O_RDONLY|O_CLOEXEC|O_PATH) = fd
openat(AT_FDCWD, "$D", O_RDONLY|O_NONBLOCK|O_CLOEXEC|O_DIRECTORY) = fd
mount("/proc/self/fd/N", "$T5", "ext4", MS_NOSUID|MS_NODEV|MS_NOEXEC, NULL) = 0
EOF_TRANSCRIPT
create='openat(AT_FDCWD, "$T5/prelvik_m1\n_S123.json", O_WRONLY|O_CREAT|O_EXCL|O_NOCTTY|O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC, 0666)'
usb_copy="$usb_mount"$'\n'"$create = fd"$'\n''umount2("$T5", 0) = 0'
# A second copy replaces the file: the exclusive creation fails and what stands there is looked at first.
usb_replace="$usb_mount"$'\n'"$create = -1 EEXIST (File exists)"$'\n''openat(AT_FDCWD, "$T5/prelvik_m1\n_S123.json", O_RDONLY|O_NOFOLLOW|O_CLOEXEC|O_PATH) = fd'$'\n''umount2("$T5", 0) = 0'
output_file='openat(AT_FDCWD, "$D/out.json", O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC, 0666) = fd'
file_name=$'prelvik_m1\n_S123.json'

expect_transcript() {  # expected what
  printf '%s\n' "$1" | cmp -s - "$dir/transcript" ||
    fail "$2: transcript differs:$(printf '%s\n' "$1" | diff - "$dir/transcript")"
}
# No secret of the vital product data anywhere the document goes.
expect_no_secrets() {  # what files...
  local what=$1 file
  shift
  for file in "$@"; do
    grep -q -e 'secret-' "$file" && fail "$what: a secret reached $file"
  done
}

sums=$(image_sums)
traced_run "$DORVENQ" fai --save-to-usb --output-path "$dir/out.json"
expect_eq "$status" 0 "run with the stick: status"
expect_transcript "$collection"$'\n'"$usb_copy"$'\n'"$output_file" "run with the stick"
# The region read shares standard output and comes before the document.
printf 'reading RO_QMVVD\n%s\n' "$document" | cmp -s - "$dir/stdout" ||
  fail "run with the stick: standard output:$(printf 'reading RO_QMVVD\n%s\n' "$document" | diff - "$dir/stdout")"
expect_eq "$(cat "$dir/stderr")" "Succeed to save $file_name in /mnt/usb/stick1."$'\n'"Writing result to $dir/out.json." \
  "run with the stick: standard error"
printf '%s' "$document" | cmp -s - "$dir/out.json" || fail "run with the stick: the output file is not the document"
# The end state: images unchanged, nothing mounted, the mount points and the dumped image left, the
# region file gone, the stick holding the document alone.
expect_eq "$(image_sums)" "$sums" "partition images after the run"
expect_eq "$(mounted_below)" 0 "mounts left after the run"
expect_eq "$(cd "$dir/tmp" && find . | sed 's/inspection-....../T/' | sort | tr '\n' ' ')" \
  ". ./T ./T ./T ./T ./T ./T/bios.bin " "temporary entries after the run"
expect_eq "$(stick_content)" "lost+found"$'\n'"$file_name" "the stick after the run"
mount -t ext4 -o ro /mnt/usb/stick1 "$dir/check" && {
  cmp -s "$dir/check/$file_name" "$dir/out.json" || fail "the stick's file differs from the output file"
  expect_no_secrets "run with the stick" "$dir/check/$file_name"
  umount "$dir/check"
}
expect_no_secrets "run with the stick" "$dir/stdout" "$dir/stderr" "$dir/out.json"
cp "$dir/stdout" "$dir/expected_stdout"

# prelvik: the same run; without options it prints the document only.
rm -rf "$dir/tmp"/* "$dir/out.json"
traced_run "$PRELVIK" --save-to-usb -o "$dir/out.json"
expect_eq "$status" 0 "prelvik with the stick: status"
expect_transcript "$collection"$'\n'"$usb_replace"$'\n'"$output_file" "prelvik with the stick"
cmp -s "$dir/stdout" "$dir/expected_stdout" || fail "prelvik with the stick: standard output differs"
rm -rf "$dir/tmp"/*
traced_run "$PRELVIK"
expect_eq "$status" 0 "prelvik without arguments: status"
expect_transcript "$collection" "prelvik without arguments"
cmp -s "$dir/stdout" "$dir/expected_stdout" || fail "prelvik without arguments: standard output differs"
expect_eq "$(cat "$dir/stderr")" "" "prelvik without arguments: standard error"
expect_eq "$(image_sums)" "$sums" "partition images after the runs"

# A run started with SIGCHLD ignored (the kernel would reap every program it starts) runs as any other.
for program in "$DORVENQ fai" "$PRELVIK"; do
  rm -rf "$dir/tmp"/*
  machine_run "$(command -v env)" --ignore-signal=CHLD $program --save-to-usb
  expect_eq "$status" 0 "$program with SIGCHLD ignored: status"
  cmp -s "$dir/stdout" "$dir/expected_stdout" || fail "$program with SIGCHLD ignored: standard output differs"
  expect_eq "$(cat "$dir/stderr")" "Succeed to save $file_name in /mnt/usb/stick1." "$program with SIGCHLD ignored: standard error"
  expect_eq "$(stick_content)" "lost+found"$'\n'"$file_name" "$program with SIGCHLD ignored: the stick"
done

# The rows below need no collector: an empty configuration gives the document "{}" at once.
printf '{}' > "$dir/empty.json"

# The factory settings file lies on the shim's partition: what is not a regular file of a sane size
# there is refused at once, before anything is mounted, without waiting on it or reading it whole. What
# it names must be a block device, and none of the fixed drive: neither one the partition rule names
# from the drive (through whatever links), nor one the kernel's block-device tree shows on the drive's
# disk, as a partition or as a device built on it. For those rows the fixed drive is a loop device of
# its own, and a tree of our own over /sys/dev/block shows the stick's device on it.
settings=/mnt/stateful_partition/dev_image/etc/lsb-factory
cp "$settings" "$dir/lsb-factory.orig"
mount -t ext4 /mnt/usb/stick1 "$dir/check" && rm -f "$dir/check/$file_name" && umount "$dir/check"
truncate -s 1M "$dir/whole.img"
whole=$(losetup --find --show "$dir/whole.img") || skip "cannot attach a loop device"
loops+=("$whole")
no_stick='No mountable USB device is available. Do not remove factory shim before this operation.'
uses() { printf 'REAL_USB_DEV="%s"\n' "$1" > "$settings"; }
dev_number() { printf '%d:%d' "0x$(stat -L -c %t "$1")" "0x$(stat -L -c %T "$1")"; }
stick_on_fixed_disk() {  # partition | stacked
  local disk stick tree=/sys/dev/block
  disk=$(dev_number "$whole") stick=$(dev_number /mnt/usb/stick1)
  ln -s "$whole" "$dir/disk0" && mount -t tmpfs tmpfs "$tree" && mkdir -p "$tree/devices/disk" || return 1
  echo "$disk" > "$tree/devices/disk/dev" && ln -s devices/disk "$tree/$disk"
  if [ "$1" = partition ]; then
    mkdir "$tree/devices/disk/part" && echo "$stick" > "$tree/devices/disk/part/dev" &&
      echo 1 > "$tree/devices/disk/part/partition" && ln -s devices/disk/part "$tree/$stick"
  else
    mkdir -p "$tree/devices/mapped/slaves" && echo "$stick" > "$tree/devices/mapped/dev" &&
      ln -s ../../disk "$tree/devices/mapped/slaves/disk" && ln -s devices/mapped "$tree/$stick"
  fi
}
while IFS='|' read -r shape make message step; do
  [ -n "$shape" ] || continue
  rm -f "$settings" && eval "$make" || fail "$shape: cannot make the settings file"
  rm -rf "$dir/tmp"/*
  machine_run "$DORVENQ" fai -c "$dir/empty.json" --save-to-usb
  expect_eq "$status" 1 "settings file $shape: status"
  expect_eq "$(cat "$dir/stdout")" "{}" "settings file $shape: standard output"
  if [ "$step" = device ]; then
    expect_eq "$(cat "$dir/stderr")" "Error: $no_stick"$'\n\nCaused by:\n    '"$message" "settings file $shape: standard error"
  else
    expect_eq "$(cat "$dir/stderr")" "Error: $message" "settings file $shape: standard error"
  fi
  expect_eq "$(mounted_below)" 0 "settings file $shape: mounts left"
  expect_eq "$(ls "$dir/tmp" | wc -l)" "$([ "$step" = device ] && echo 1 || echo 0)" "settings file $shape: temporary directories"
  expect_eq "$(image_sums)" "$sums" "settings file $shape: partition images"
  umount /sys/dev/block 2> /dev/null
  rm -rf "$dir/disk0" /mnt/usb/file /mnt/usb/directory /mnt/usb/fifo /mnt/usb/release /mnt/usb/state1
  expect_eq "$(stick_content)" "lost+found" "settings file $shape: the stick"
done <<EOF_SETTINGS
as a FIFO|mkfifo "\$settings"|Not a regular file: $settings|settings
as a link to /dev/zero|ln -s /dev/zero "\$settings"|Not a regular file: $settings|settings
of more than 1 MiB|{ cat "\$dir/lsb-factory.orig"; printf '%1048576s' ''; } > "\$settings"|File too large: $settings (more than 1048576 bytes)|settings
naming a regular file|uses /mnt/usb/file && truncate -s 1M /mnt/usb/file|Not a block device: /mnt/usb/file|device
naming a directory|uses /mnt/usb/directory && mkdir /mnt/usb/directory|Not a block device: /mnt/usb/directory|device
naming a FIFO|uses /mnt/usb/fifo && mkfifo /mnt/usb/fifo|Not a block device: /mnt/usb/fifo|device
naming a character device|uses /dev/null|Not a block device: /dev/null|device
naming a link to the fixed drive's partition 5|uses /mnt/usb/release && ln -s "\$dir/disk0p5" /mnt/usb/release|The USB partition /mnt/usb/release is on the fixed drive $dir/disk0.|device
naming the fixed drive's partition 1|uses /mnt/usb/state3 && ln -s "\$dir/disk0p1" /mnt/usb/state1|The USB partition /mnt/usb/state1 is on the fixed drive $dir/disk0.|device
naming a partition of the fixed drive's disk|cp "\$dir/lsb-factory.orig" "\$settings" && stick_on_fixed_disk partition|The USB partition /mnt/usb/stick1 is on the fixed drive $dir/disk0.|device
naming a device built on the fixed drive's disk|cp "\$dir/lsb-factory.orig" "\$settings" && stick_on_fixed_disk stacked|The USB partition /mnt/usb/stick1 is on the fixed drive $dir/disk0.|device
EOF_SETTINGS
cp "$dir/lsb-factory.orig" "$settings"

# The stick's content is not ours: whatever stands under the result's name that is not a regular file
# is refused untouched and without waiting, and no device's driver sees an open (the character node is
# a terminal multiplexer's, whose own open would answer "No such file or directory" here). The failed
# write leaves nothing mounted. The stick also holds a root-owned set-user-ID program and a device node
# open to all: where the stick does stay mounted (below, it cannot be unmounted), neither runs nor opens
# through the mount. The device nodes name a scratch device of its own here; in the field they could
# name the fixed drive.
truncate -s 1M "$dir/scratch.img"
printf 'scratch device content' | dd of="$dir/scratch.img" conv=notrunc 2>/dev/null
scratch=$(losetup --find --show "$dir/scratch.img") || skip "cannot attach a loop device"
loops+=("$scratch")
scratch_sum=$(md5sum < "$dir/scratch.img")
major=$((16#$(stat -c %t "$scratch"))) minor=$((16#$(stat -c %T "$scratch")))
mount -t ext4 /mnt/usb/stick1 "$dir/check" || fail "cannot mount the stick"
rm -f "$dir/check/$file_name" "$dir/out.json"
cp "$(command -v id)" "$dir/check/id" && chmod 4755 "$dir/check/id" &&
  mknod -m 666 "$dir/check/disk" b "$major" "$minor" || fail "cannot make the hostile stick"
umount "$dir/check"
while IFS='|' read -r shape make message; do
  [ -n "$shape" ] || continue
  mount -t ext4 /mnt/usb/stick1 "$dir/check" && (cd "$dir/check" && eval "$make") && umount "$dir/check" ||
    fail "$shape: cannot prepare the stick"
  rm -rf "$dir/tmp"/*
  machine_run "$DORVENQ" fai --save-to-usb -o "$dir/out.json"
  expect_eq "$status" 1 "$shape on the stick: status"
  cmp -s "$dir/stdout" "$dir/expected_stdout" || fail "$shape on the stick: standard output differs"
  eval "message=\"$message\""
  expect_eq "$(sed 's/inspection-....../T/' "$dir/stderr")" "Error: $message" "$shape on the stick: standard error"
  expect_eq "$(mounted_below)" 0 "$shape on the stick: mounts left"
  unmount_below "$dir/tmp"
  expect_eq "$(md5sum < "$dir/scratch.img")" "$scratch_sum" "$shape on the stick: scratch device"
  expect_eq "$(stick_content | grep -c prelvik)" 1 "$shape on the stick: what stood there"
  mount -t ext4 /mnt/usb/stick1 "$dir/check" && rm -rf "$dir/check/$file_name"
  umount "$dir/check"
  [ -e "$dir/out.json" ] && fail "$shape on the stick: output file written"
  [ -e "$dir/target" ] && fail "$shape on the stick: the write followed a link"
  rm -f "$dir/out.json"
done <<'EOF_SHAPES'
block device node|mknod "$file_name" b $major $minor|Not a regular file: $dir/tmp/T/$file_name
character device node|mknod "$file_name" c 5 2|Not a regular file: $dir/tmp/T/$file_name
FIFO|mkfifo "$file_name"|Not a regular file: $dir/tmp/T/$file_name
symbolic link|ln -s "$dir/target" "$file_name"|Too many levels of symbolic links (os error 40)
directory|mkdir "$file_name"|Is a directory (os error 21)
EOF_SHAPES

# A stick that cannot be unmounted (umount2 made to fail under strace): the file is written, the run
# fails, and the stick is detached instead. Where the detach fails too, it stays mounted, read-write but
# without set-user-ID programs, device nodes or execution.
strace=$(command -v strace)
while IFS='|' read -r shape injection mounts; do
  [ -n "$shape" ] || continue
  rm -rf "$dir/tmp"/*
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
    machine_run "$strace" -f -qq -o /dev/null -e trace=umount2 -e inject=umount2:error=EBUSY$injection "$DORVENQ" fai -c "$dir/empty.json" --save-to-usb
  expect_eq "$status" 1 "$shape: status"
  expect_eq "$(cat "$dir/stdout")" "{}" "$shape: standard output"
  expect_eq "$(cat "$dir/stderr")" "Error: Failed to umount: Device or resource busy (os error 16)" "$shape: standard error"
  expect_eq "$(mounted_below)" "$mounts" "$shape: mounts left"
  if [ "$mounts" = 1 ]; then
    stick=$(awk -v tmp="$dir/tmp/" 'index($2, tmp) == 1 { print $2 }' /proc/self/mounts)
    options=,$(awk -v stick="$stick" '$2 == stick { print $4 }' /proc/self/mounts),
    for option in rw nosuid nodev noexec; do
      [[ $options == *",$option,"* ]] || fail "$shape: mounted without $option ($options)"
    done
    out=$("$stick/id" -u 2> /dev/null) && fail "$shape: the stick's program ran (euid $out)"
    dd if=/dev/zero of="$stick/disk" bs=512 count=1 conv=notrunc 2> /dev/null &&
      fail "$shape: the stick's device node opened"
    unmount_below "$dir/tmp"
  fi
  expect_eq "$(md5sum < "$dir/scratch.img")" "$scratch_sum" "$shape: scratch device"
  expect_eq "$(stick_content | grep -c prelvik)" 1 "$shape: the file on the stick"
  mount -t ext4 /mnt/usb/stick1 "$dir/check" && rm -f "$dir/check/$file_name"
  umount "$dir/check"
done <<'EOF_BUSY'
stick busy, then detached|:when=1|0
stick neither unmounted nor detached||1
EOF_BUSY
mount -t ext4 /mnt/usb/stick1 "$dir/check" && rm -f "$dir/check/id" "$dir/check/disk"
umount "$dir/check"

# A stick that cannot keep what is written to it: an ext4 image whose backing store (a tmpfs) is full,
# so that every block not written before fails when it reaches the device, long after write(2) took the
# bytes. The file is synced before it counts as saved: no "Succeed", and the run fails. The same for the
# output file on such a file system.
full_device() {  # name: $full_loop becomes a loop device over a full backing store in $dir/<name>
  mkdir "$dir/$1" && mount -t tmpfs -o size=16m tmpfs "$dir/$1" || skip "cannot mount a tmpfs"
  truncate -s 16M "$dir/$1/image"
  mke2fs -q -F -t ext4 -E lazy_itable_init=0,lazy_journal_init=0 "$dir/$1/image" || skip "mke2fs failed"
  full_loop=$(losetup --find --show "$dir/$1/image") || skip "cannot attach a loop device"
  loops+=("$full_loop")
  dd if=/dev/zero of="$dir/$1/filler" bs=64k 2> /dev/null
}
# The loop device passes the backing store's error on; older kernels made every failed write an I/O error.
lost_write='No space left on device \(os error 28\)|Input/output error \(os error 5\)'
stick_loop=$(readlink /mnt/usb/stick1)
full_device full_stick
ln -sfn "$full_loop" /mnt/usb/stick1
rm -rf "$dir/tmp"/*
machine_run "$DORVENQ" fai -c "$dir/empty.json" --save-to-usb
expect_eq "$status" 1 "full stick: status"
expect_eq "$(cat "$dir/stdout")" "{}" "full stick: standard output"
[[ $(cat "$dir/stderr") =~ ^Error:\ ($lost_write)$ ]] || fail "full stick: standard error: $(cat "$dir/stderr")"
unmount_below "$dir/tmp"
ln -sfn "$stick_loop" /mnt/usb/stick1
full_device full_store
mkdir "$dir/full_output"
mount -t ext4 "$full_loop" "$dir/full_output" || fail "cannot mount the full file system"
rm -rf "$dir/tmp"/*
machine_run "$DORVENQ" fai -c "$dir/empty.json" -o "$dir/full_output/out.json"
expect_eq "$status" 1 "output file on a full file system: status"
expect_eq "$(cat "$dir/stdout")" "{}" "output file on a full file system: standard output"
[[ $(cat "$dir/stderr") =~ ^"Writing result to $dir/full_output/out.json."$'\n'"Error: Failed to write result to output file."$'\n\n'"Caused by:"$'\n'"    "($lost_write)$ ]] ||
  fail "output file on a full file system: standard error: $(cat "$dir/stderr")"
umount -l "$dir/full_output" "$dir/full_store" "$dir/full_stick"

# A name that would leave the stick's top directory is refused before anything is mounted.
printf '../S123' > /sys/firmware/vpd/ro/serial_number
rm -rf "$dir/tmp"/*
machine_run "$DORVENQ" fai --save-to-usb
expect_eq "$status" 1 "serial number with a slash: status"
sed 's|"serial_number": "S123"|"serial_number": "../S123"|' "$dir/expected_stdout" | cmp -s - "$dir/stdout" ||
  fail "serial number with a slash: standard output differs"
expect_eq "$(cat "$dir/stderr")" "Error: Invalid file name for the USB stick: \"prelvik_m1
_../S123.json\" contains \"/\"." "serial number with a slash"
expect_eq "$(mounted_below)" 0 "mounts left after refusing the file name"
expect_eq "$(stick_content)" "lost+found" "the stick after refusing the file name"

finish
