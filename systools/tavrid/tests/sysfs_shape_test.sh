#!/usr/bin/env bash
# tavrid over a sysroot shaped as the kernel's: the SMBIOS, FRID and vital-product-data files are
# served as sysfs attributes (each reports 4096 bytes and holds a short line); the identity table
# is an ordinary file. The values read must be the lines the files hold, not the reported size.
set -u
. "$SOURCE_DIR/testing/script_lib.sh"
enter_private_mount_namespace "$@"

work=$(mktemp -d /tmp/tavrid.XXXXXX)
trap 'umount -l "$work/root" 2>/dev/null; rm -rf "$work"' EXIT
source=$work/source
mkdir -p "$source/sys/class/dmi/id" "$source/sys/devices/platform/tavrin_acpi" \
  "$source/sys/firmware/vpd/ro" "$work/usr/share/tavrin-config" "$work/root"
ln -s "$work/usr" "$source/usr"  # the table is a plain file outside the sysfs shape
printf 'sku291\n' > "$source/sys/class/dmi/id/product_sku"
printf 'Tavrin_Qq.15217.0.0\n' > "$source/sys/devices/platform/tavrin_acpi/FRID"

le32() {  # little-endian bytes of a 32-bit number, as printf escapes
  printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) \
    $((($1 >> 16) & 255)) $((($1 >> 24) & 255))
}
entry() {  # <flags> <frid offset> <sku> <tag offset> <key offset>
  local field
  for field in "$@"; do le32 "$field"; done
}
# String area: "" at 0, "tavrin_qq" at 1, "qq-key" at 11, "acme" at 18, "acme-key" at 23.
# Entry 0 asks for the SKU and the FRID; entry 1 also for the custom label tag.
printf "$(le32 4)$(le32 2)$(entry 9 1 291 0 11)$(entry 11 1 291 18 23)\\0tavrin_qq\\0qq-key\\0acme\\0acme-key\\0" \
  > "$work/usr/share/tavrin-config/identity.bin"
serve_sysfs_shaped "$source" "$work/root"
expect_eq "$(stat -c %s "$work/root/sys/class/dmi/id/product_sku")" 4096 "reported size"

run() {  # runs tavrid on the shaped sysroot; sets status, out and err
  out=$(timeout 20 "$BIN_DIR/tavrid" --sysroot="$work/root" -v 2>"$work/err")
  status=$?
  err=$(cat "$work/err")
}

run
expect_eq "$status" 0 "status without a custom label tag"
expect_eq "$out" "SKU='291'
CONFIG_INDEX='0'
FIRMWARE_MANIFEST_KEY='qq-key'" "output without a custom label tag"
expect_contains "$err" "Read SKU=291 (from SMBIOS)" "SKU read from a sysfs attribute"
expect_contains "$err" 'Read FRID "Tavrin_Qq"' "FRID read from a sysfs attribute"

printf 'Acme\n' > "$source/sys/firmware/vpd/ro/custom_label_tag"
run
expect_eq "$status" 0 "status with a custom label tag"
expect_eq "$out" "SKU='291'
CONFIG_INDEX='1'
FIRMWARE_MANIFEST_KEY='acme-key'" "output with a custom label tag"
expect_contains "$err" 'Read custom_label_tag="Acme" (from VPD)' "tag read from a sysfs attribute"

# The files opened, in the order of the sources, each without waiting; nothing left open. The
# device tree is asked only when SMBIOS gives no SKU, the later FRID sources only when the first
# is missing, whitelabel_tag only without custom_label_tag.
rm "$source/sys/firmware/vpd/ro/custom_label_tag"
run_call_shim "$work/record" CALL_SHIM_PATHS="$work/root/" -- \
  "$BIN_DIR/tavrid" --sysroot="$work/root" >/dev/null 2>&1
expect_eq "$?" 0 "status through the call shim"
flags="O_RDONLY|O_NONBLOCK|O_CLOEXEC"
r=$work/root
expect_eq "$(cat "$work/record")" "open $r/sys/class/dmi/id/product_sku $flags
open $r/sys/devices/platform/tavrin_acpi/FRID $flags
open $r/sys/firmware/vpd/ro/customization_id $flags = ENOENT
open $r/sys/firmware/vpd/ro/custom_label_tag $flags = ENOENT
open $r/sys/firmware/vpd/ro/whitelabel_tag $flags = ENOENT
open $r/usr/share/tavrin-config/identity.bin $flags" "files opened by a run"
printf 'sku291' > "$source/sys/class/dmi/id/product_sku"  # no final newline: refused
rm "$source/sys/devices/platform/tavrin_acpi/FRID"
run_call_shim "$work/record" CALL_SHIM_PATHS="$work/root/" -- \
  "$BIN_DIR/tavrid" --sysroot="$work/root" >/dev/null 2>&1
expect_eq "$?" 1 "status without SKU and FRID"
expect_eq "$(cat "$work/record")" "open $r/sys/class/dmi/id/product_sku $flags
open $r/proc/device-tree/firmware/coreboot/sku-id $flags = ENOENT
open $r/sys/devices/platform/tavrin_acpi/FRID $flags = ENOENT
open $r/sys/devices/platform/QNF0001:00/FRID $flags = ENOENT
open $r/sys/devices/platform/QNFR0016:00/FRID $flags = ENOENT
open $r/proc/device-tree/firmware/tavrin/readonly-firmware-version $flags = ENOENT
open $r/sys/firmware/vpd/ro/customization_id $flags = ENOENT
open $r/sys/firmware/vpd/ro/custom_label_tag $flags = ENOENT
open $r/sys/firmware/vpd/ro/whitelabel_tag $flags = ENOENT
open $r/usr/share/tavrin-config/identity.bin $flags" "files opened without SKU and FRID"

finish
