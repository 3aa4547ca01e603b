# Shared helpers of burnwick's black-box tests (sourced).
set -euo pipefail

BURNWICK=${BIN_DIR:?}/burnwick
USBSIM=${TEST_BIN_DIR:?}/burnwick_usbsim
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
. "$(dirname "${BASH_SOURCE[0]}")/../../../testing/script_lib.sh"

# expect_file_contains WHAT FILE TEXT (TEXT is a printf format)
expect_file_contains() {
  local text
  text=$(printf "$3")
  if ! grep -qF -- "$text" "$2"; then
    fail "$1: $2 lacks [$3]"
    sed 's/^/    /' "$2" >&2
  fi
}

expect_file_lacks() {
  if grep -qF -- "$3" "$2"; then
    fail "$1: $2 holds [$3]"
  fi
}

# random_file PATH BYTES
random_file() {
  head -c "$2" /dev/urandom >"$1"
}

# make_container TAR DIR MEMBER... : packs the members of DIR with GNU tar.
make_container() {
  local tar=$1 dir=$2
  shift 2
  tar --format=gnu -cf "$tar" -C "$dir" "$@"
}

# standard_container TAR ADDR BYTES [CUSTOM_BYTES]: the two loaders, one Code record with one
# region of BYTES random bytes at ADDR, and with CUSTOM_BYTES a custom pack as well. The region's
# image stays beside the container as TAR.img (and TAR.cust).
standard_container() {
  local tar=$1 addr=$2 bytes=$3 custom=${4:-}
  local dir="$tar.d"
  mkdir -p "$dir"
  random_file "$dir/PSI_ram.bin" 4660
  random_file "$dir/EBL_ram.bin" 9000
  random_file "$dir/code.sec" 2048
  random_file "$dir/code.img" "$bytes"
  cp "$dir/code.img" "$tar.img"
  local members=(PSI_ram.bin EBL_ram.bin code.sec code.img meta.json) custom_record=""
  if [ -n "$custom" ]; then
    random_file "$dir/cust.img" "$custom"
    cp "$dir/cust.img" "$tar.cust"
    members+=(cust.img)
    custom_record=$(cat <<JSON
,
      {
        "orig_file_name": "custpack.fls",
        "sec_pack": "",
        "orig_file_type": "Custom",
        "region": [
          {
            "name": "cust.img",
            "addr": "0",
            "used_length": "$custom"
          }
        ]
      }
JSON
)
  fi
  cat >"$dir/meta.json" <<JSON
{
  "brevant_fls": {
    "version": "1.0",
    "boot_files": [
      {
        "name": "PSI_ram.bin",
        "type": "PSI",
        "size": "4660"
      },
      {
        "name": "EBL_ram.bin",
        "type": "EBL",
        "size": "0x2328"
      }
    ],
    "download_files": [
      {
        "orig_file_name": "code.fls",
        "sec_pack": "code.sec",
        "orig_file_type": "Code",
        "region": [
          {
            "name": "code.img",
            "addr": "$addr",
            "used_length": "$bytes"
          }
        ]
      }$custom_record
    ]
  }
}
JSON
  make_container "$tar" "$dir" "${members[@]}"
}

# The faketime library speeds up the program's sleeps ten times.
FAKETIME_WRAPPER=(faketime -f "+0 x10")
