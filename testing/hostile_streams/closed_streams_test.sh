#!/usr/bin/env bash
# Every program of the bin directory, started with its standard streams closed, on a path where it
# opens a device node or a file: the node must receive none of its text (the simulated nodes count
# the writes that reach them), the files it touches must end as they end with open streams, and
# its status must be the one it has with open streams. A program whose standard output is its
# answer fails instead when that output is closed, full or has no reader, with one more line on
# standard error.
#
# One row per program (the table at the end). Each row runs the program once per way of starting
# it, from a fresh fixture each time:
#   open  standard output and error to files
#   out   standard output closed (1>&-)
#   err   standard error closed (2>&-)
#   all   all three closed (0<&- 1>&- 2>&-)
#   full  standard output on /dev/full (answer rows)
#   pipe  standard output a pipe whose reader is gone, SIGPIPE at its default (answer rows)
# The streams are closed by a shell that then executes the program, inside whatever starts it (a
# device simulator, a namespace), so the program itself is the one that finds them closed.
#
# Runs as process 1 of a PID namespace with its own mounts: holdreaper signals processes, and the
# fixtures mount over /run, /home, /var/lib and /usr/share.
set -u
. "$SOURCE_DIR/testing/script_lib.sh"
[ -c /dev/fuse ] || skip "FUSE is unavailable (no /dev/fuse)"
enter_private_pid_namespace "$@"

work=$(mktemp -d /tmp/hostile_streams.XXXXXX)
mnt=$work/mnt
server=
cleanup() {
  stop_node
  rm -rf "$work"
}
trap cleanup EXIT
mount -t tmpfs tmpfs /run || skip "cannot mount tmpfs over /run"
mkdir -p "$mnt" "$work/fixture" "$work/fakes"
cp "$SOURCE_DIR"/modem/common-helper/testing/fakes/{chat,burnwick} "$work/fakes/"
fakes=(/usr/sbin/chat /opt/harvix/burnwick)
export PLATFORM_LOG_FILE=$work/syslog
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

# ---- the ways of starting a program ----

# Closes or redirects the streams of a variant, then executes the rest of its arguments.
closer=(sh -c 'case $0 in
  out) exec 1>&- ;;
  err) exec 2>&- ;;
  all) exec 0<&- 1>&- 2>&- ;;
  full) exec >/dev/full ;;
  pipe) exec python3 -c "import os, signal, sys
r, w = os.pipe()
os.close(r)
os.dup2(w, 1)
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
os.execvp(sys.argv[1], sys.argv[1:])" "$@" ;;
esac
exec "$@"')

# run_variant <variant>: one fresh run of the row: setup, the program started by "${wrap[@]}"
# with the variant's streams, then the end state. Sets status, out, err and state.
run_variant() {
  local variant=$1
  cmd=()
  wrap=()
  under_umockdev=
  : > "$PLATFORM_LOG_FILE"
  "setup_$row"
  # Under umockdev, the preload library connects a socket of its own at the program's first open,
  # which takes the lowest closed descriptor left: with two closed, the program's /dev/null fills
  # one and the library's socket the other, and the program's text then breaks the library's
  # protocol. There the streams are closed one at a time only.
  skipped=
  if [ "$variant" = all ] && [ -n "$under_umockdev" ]; then
    skipped=1
    return
  fi
  "${wrap[@]}" "${closer[@]}" "$variant" "${cmd[@]}" >"$work/out" 2>"$work/err"
  status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
  state=$("observe_$row" 2>&1)
}

lines() {  # the number of lines of a text
  [ -z "$1" ] && echo 0 && return
  printf '%s\n' "$1" | wc -l
}

# check_row <row> <open status> <answer status> <report lines>: runs the row's variants and compares
# each with the open one, which must end with <open status>. <answer status> is "-" for a program
# whose standard output carries no answer, else its failure status when the answer cannot be
# written, reported in <report lines> more lines on standard error.
check_row() {
  row=$1
  local answer=$3 report_lines=${4:-1} variant want_status answer_lost=
  run_variant open
  local open_status=$status open_out=$out open_err_lines open_state=$state
  open_err_lines=$(lines "$err")
  expect_eq "$open_status" "$2" "$row (open): status ($err)"
  expect_not_contains "$state" UNEXPECTED "$row (open)"
  [ "$answer" = - ] || [ -n "$open_out" ] || fail "$row (open): no answer on standard output"
  local variants=(out err all)
  [ "$answer" = - ] || variants+=(full pipe)
  for variant in "${variants[@]}"; do
    answer_lost=
    case "$variant" in out | all | full | pipe) [ "$answer" = - ] || answer_lost=1 ;; esac
    run_variant "$variant"
    [ -n "$skipped" ] && continue
    expect_eq "$state" "$open_state" "$row ($variant): what the program left"
    want_status=$open_status
    case "$variant" in
      out | all | full | pipe) [ "$answer" = - ] || want_status=$answer ;;
    esac
    # A reader that is gone may also end an answer with SIGPIPE: a failure just as well.
    [ "$variant" = pipe ] && [ "$status" -eq 141 ] && want_status=141
    expect_eq "$status" "$want_status" "$row ($variant): status"
    if [ "$answer" != - ]; then
      case "$variant" in
        err) expect_eq "$out" "$open_out" "$row ($variant): the answer" ;;
        out | full) expect_eq "$(lines "$err")" $((open_err_lines + report_lines)) \
          "$row ($variant): lines on standard error ($err)" ;;
      esac
    fi
  done
}

# ---- fixtures ----

# The hidraw node of a touch simulator, served through FUSE with its writes counted.
start_node() {  # <simulator> <serve arguments after the mount point...>
  local sim=$1
  shift
  rm -f "$work/node.writes"
  HIDRAW_NODE_WRITE_LOG=$work/node.writes "$TEST_BIN_DIR/$sim" serve "$mnt" "$@" 2>"$work/server.err" &
  server=$!
  wait_until test -e "$mnt/hidraw0" || {
    grep -qi "not permitted\|permission denied" "$work/server.err" &&
      skip "FUSE cannot mount here: $(head -n 1 "$work/server.err")"
    fail "the FUSE node of $sim did not start: $(cat "$work/server.err")"
  }
}

stop_node() {
  if mountpoint -q "$mnt"; then umount "$mnt" || umount -l "$mnt"; fi
  if [ -n "$server" ]; then
    wait "$server" 2>/dev/null
    server=
  fi
}

node_writes() {  # after stop_node: the writes the node received; reports begin with their id
  echo "node writes: $(wc -l <"$work/node.writes")"
  # Text: a write whose first two bytes are printable characters.
  grep -E '^[0-9]+ (2[0-9a-f]|[3-6][0-9a-f]|7[0-9a-e]) (2[0-9a-f]|[3-6][0-9a-f]|7[0-9a-e])' "$work/node.writes" |
    sed 's/^/UNEXPECTED: text in the node: /'
}

ioctl_node_writes() {  # <count file of a simulator>: a node that takes its data by ioctl only
  local writes
  writes=$(cat "$1")
  echo "node writes: $writes"
  [ "$writes" = 0 ] || echo "UNEXPECTED: write(2) calls on a node that takes ioctls only"
}

log_state() {  # the system log the run left, process ids and times taken out
  echo "system log:"
  sed -E 's/\[[0-9]+\]/[PID]/; s/[0-9]+ ms/N ms/g' "$PLATFORM_LOG_FILE"
}

answer_log_state() {  # log_state without the line of an answer that could not be written
  log_state | grep -v "Failed to write"
}

file_state() {  # <file...>: each file's checksum
  local file
  for file in "$@"; do
    if [ -e "$file" ]; then echo "$(basename "$file"): $(sha256sum <"$file")"; else echo "$(basename "$file"): missing"; fi
  done
}

# ---- the rows: setup_<row> sets cmd (and wrap), observe_<row> prints the end state ----

# padmender: a firmware update of the simulated touchpad; its progress lines come while the node
# is open.
fixture_padmender() {
  "$TEST_BIN_DIR/padmender_sim_node" make-image "$work/fixture/installed.bin" s1=100 s2=7F00 s3=200 s4=100 \
    minor=14 oseed=2
  "$TEST_BIN_DIR/padmender_sim_node" make-image "$work/fixture/new.bin" s1=100 s2=7F00 s3=200 s4=100 minor=15
}
setup_padmender() {
  start_node padmender_sim_node "$work/fixture/installed.bin" "$work/report"
  cmd=("$BIN_DIR/padmender" 32 "$mnt/hidraw0" "$work/fixture/new.bin")
}
observe_padmender() {
  stop_node
  node_writes
  cat "$work/report"
  file_state "$work/report.flash"
}
# padmender's device version: its answer is printed while the node is open.
setup_padmender_version() {
  start_node padmender_sim_node "$work/fixture/installed.bin" "$work/report"
  cmd=("$BIN_DIR/padmender" 1 "$mnt/hidraw0")
}
observe_padmender_version() { observe_padmender; }

# padforge: many register reads of the simulated 0x239 controller: more than one buffer of text
# before the node is closed.
setup_padforge() {
  start_node padforge_sim_node 239 "$work/report"
  cmd=("$BIN_DIR/padforge" "$mnt/hidraw0")
  local _
  for _ in $(seq 600); do cmd+=(read_sys_bank 0 120); done
}
observe_padforge() {
  stop_node
  node_writes
}

# panelwright over hidraw: a main-code update with debug lines, the node at /dev/hidraw0 and a
# scratch sysfs in a namespace of its own.
fixture_panelwright() {
  local sys=$work/fixture/sys client=devices/platform/i2c_designware.1/i2c-1/i2c-ORV0001:00
  mkdir -p "$sys/$client/0018:4858:2A07.0001" "$sys/bus/hid/devices" "$sys/bus/i2c/devices" \
    "$sys/bus/i2c/drivers/i2c_hid_acpi"
  ln -s "../../../$client/0018:4858:2A07.0001" "$sys/bus/hid/devices/0018:4858:2A07.0001"
  ln -s "../../../$client" "$sys/bus/i2c/devices/i2c-ORV0001:00"
  head -c 4096 /dev/urandom >"$work/fixture/orvan.bin"
  mkdir "$work/fixture/dev"
  : >"$work/fixture/dev/null"
  : >"$work/fixture/dev/hidraw0"
}
setup_panelwright() {
  : >"$work/fixture/sys/bus/i2c/drivers/i2c_hid_acpi/bind"
  : >"$work/fixture/sys/bus/i2c/drivers/i2c_hid_acpi/unbind"
  start_node panelwright_sim_node "$work/report"
  wrap=(unshare --mount --propagation private sh -c \
    'mount --bind /dev/null "$1/null" && mount --bind "$2" "$1/hidraw0" && mount --rbind "$1" /dev &&
     mount --bind "$3" /sys && shift 3 && exec "$@"' sh "$work/fixture/dev" "$mnt/hidraw0" "$work/fixture/sys")
  cmd=("$BIN_DIR/panelwright" -l -U "$work/fixture/orvan.bin")
}
observe_panelwright() {
  stop_node
  node_writes
  cat "$work/report.txt"
  file_state "$work/fixture/sys/bus/i2c/drivers/i2c_hid_acpi/bind" \
    "$work/fixture/sys/bus/i2c/drivers/i2c_hid_acpi/unbind"
}

# panelwright's partial display, with debug lines, saved to a file, until its node's server goes
# away after 60 reports: the run ends by itself with the node's failure.
setup_panelwright_pd() {
  rm -f "$work/pd.txt"
  start_node panelwright_sim_node "$work/report" vanish=60
  wrap=(unshare --mount --propagation private sh -c \
    'mount --bind /dev/null "$1/null" && mount --bind "$2" "$1/hidraw0" && mount --rbind "$1" /dev &&
     shift 2 && exec "$@"' sh "$work/fixture/dev" "$mnt/hidraw0")
  cmd=("$BIN_DIR/panelwright" -l -Z -E 0 -X "$work/pd.txt")
}
observe_panelwright_pd() {
  # The server is gone; its mount is taken away as the table goes on.
  wait "$server" 2>/dev/null
  server=
  if grep -qs " $mnt fuse" /proc/self/mounts; then umount "$mnt" 2>/dev/null || umount -l "$mnt"; fi
  node_writes
  file_state "$work/pd.txt"
}

# panelwright over i2c-dev: an update of the simulated controller at /dev/i2c-13 (umockdev).
setup_panelwright_i2c() {
  rm -rf "$work/sim" && mkdir "$work/sim"
  [ -e "$work/fixture/orvan_i2c.bin" ] || head -c 5000 /dev/urandom >"$work/fixture/orvan_i2c.bin"
  wrap=("$TEST_BIN_DIR/panelwright_i2csim" --out "$work/sim" --)
  under_umockdev=1
  cmd=("$BIN_DIR/panelwright" -u "$work/fixture/orvan_i2c.bin" -a)
}
observe_panelwright_i2c() {
  ioctl_node_writes "$work/sim/writes.txt"
  cat "$work/sim/report.txt"
  file_state "$work/sim/flash.bin"
}

# panelsmith: a generation A update over i2c-dev (umockdev), its clock sped up.
setup_panelsmith() {
  rm -rf "$work/sim" && mkdir "$work/sim"
  wrap=("$TEST_BIN_DIR/panelsmith_i2csim" --out "$work/sim" --container "$work/sim/fw.bin" --)
  under_umockdev=1
  cmd=(faketime -f '+0 x50' "$BIN_DIR/panelsmith" -d i2c-7 -u "$work/sim/fw.bin")
}
observe_panelsmith() {
  ioctl_node_writes "$work/sim/writes.txt"
  cat "$work/sim/report.txt"
}

# burnwick: a download into the simulated modem (usbfs nodes through umockdev).
fixture_burnwick() {
  (
    . "$SOURCE_DIR/modem/burnwick/tests/lib.sh"
    standard_container "$work/fixture/fw.tar" 0x00400000 20000
  ) || fail "cannot make a firmware container"
}
setup_burnwick() {
  rm -rf "$work/sim" && mkdir "$work/sim"
  wrap=("$TEST_BIN_DIR/burnwick_usbsim" --out "$work/sim" --device 8087:07f5 --)
  under_umockdev=1
  cmd=("$BIN_DIR/burnwick" "$work/fixture/fw.tar")
}
observe_burnwick() {
  ioctl_node_writes "$work/sim/writes.txt"
  grep -v "^exit" "$work/sim/report.txt"
}

# The modem helpers under umockdev with the fakes of chat, fastboot and the download tool, in a
# private /run: get_fw_info reads the module's AT port, flash_fw writes the power-override lock.
modem_tests=$SOURCE_DIR/modem
modem_run_helper() {  # the wrap of a helper run: <device file> <initialised devices...>
  local devices=$1
  shift
  rm -f /run/udev/data/* "$FAKE_LOG_DIR"/*
  local id
  for id in "$@"; do echo "I:1" >"/run/udev/data/+$id"; done
  wrap=(umockdev-run -d "$devices" --)
  under_umockdev=1
}
observe_modem() {
  local log
  for log in "$FAKE_LOG_DIR"/*.log; do
    [ -e "$log" ] || continue
    echo "$(basename "$log"):"
    sed -E 's/(\.lock=)[0-9]+/\1PID/; s#/dev/pts/[0-9]+#/dev/pts/N#g' "$log"
  done
  ls /run/lock/power_override
  answer_log_state
}
setup_qx480_helper() {
  export FAKE_CHAT_ANSWERS=$modem_tests/qx480-helper/tests/answers
  modem_run_helper "$modem_tests/qx480-helper/tests/devices/running.umockdev" usb:2-3 tty:ttyUSB0 wwan:wwan0at0
  cmd=("$BIN_DIR/qx480-helper" --get_fw_info)
}
observe_qx480_helper() { observe_modem; }
setup_tv227kr_helper() {
  modem_run_helper "$modem_tests/tv227kr-helper/tests/devices/running.umockdev" usb:2-3 tty:ttyUSB0
  cmd=("$BIN_DIR/tv227kr-helper" --flash_mode_check)
}
observe_tv227kr_helper() { observe_modem; }
setup_mz905hd_helper() {
  modem_run_helper "$modem_tests/mz905hd-helper/tests/devices/download.umockdev" usb:2-3
  cmd=("$BIN_DIR/mz905hd-helper" --flash_mode_check)
}
observe_mz905hd_helper() { observe_modem; }
setup_mz905hd_helper_flash() {
  modem_run_helper "$modem_tests/mz905hd-helper/tests/devices/running.umockdev" usb:2-3 tty:ttyUSB0
  wrap+=(sh -c 'mkdir -p "$UMOCKDEV_DIR/sys/class/gpio/gpio12" && exec "$@"' sh)
  cmd=("$BIN_DIR/mz905hd-helper" --power_enable_gpio=12 "--flash_fw=main:$work/fixture/m.tar")
}
observe_mz905hd_helper_flash() { observe_modem; }

# radiotrim: the GPIO line's direction file in a scratch /sys/class (this namespace's).
setup_radiotrim() {
  mountpoint -q /sys/class || mount -t tmpfs tmpfs /sys/class
  rm -rf /sys/class/gpio
  mkdir -p /sys/class/gpio/gpio12
  : >/sys/class/gpio/export
  printf '0\n' >/sys/class/gpio/gpio12/value
  cmd=("$BIN_DIR/radiotrim" --gpio=12 --low)
}
observe_radiotrim() {
  file_state /sys/class/gpio/export /sys/class/gpio/gpio12/direction /sys/class/gpio/gpio12/value
  log_state
}

# bpfpinner: an eBPF object that is no ELF file at /usr/share/meshgate (a fake); the bpf file
# system mounted on a fresh /run/meshgate/bpf each run.
fixture_bpfpinner() {
  echo "not an object" >"$work/fakes/webrtc_detection.o"
  echo "not a type file" >"$work/fakes/webrtc_detection.min.btf"
  fakes+=(/usr/share/meshgate/webrtc_detection.o /usr/share/meshgate/webrtc_detection.min.btf)
}
setup_bpfpinner() {
  mountpoint -q /run/meshgate/bpf && umount /run/meshgate/bpf
  rm -rf /run/meshgate
  cmd=("$BIN_DIR/bpfpinner")
}
observe_bpfpinner() {
  file_state /usr/share/meshgate/webrtc_detection.o /usr/share/meshgate/webrtc_detection.min.btf
  stat -f -c %T /run/meshgate/bpf
  log_state
}

# diskcensus: an NVMe root disk whose identify data comes from the fake nvme; the samples go to
# the metrics file.
fixture_diskcensus() {
  cp "$SOURCE_DIR/systools/diskcensus/tests/fakes/nvme" "$work/fakes/"
  fakes+=(/usr/sbin/nvme)
  export FAKE_NVME_DIR=$work/nvme
  mkdir -p "$FAKE_NVME_DIR"
  head -c 4096 /dev/zero >"$FAKE_NVME_DIR/id-ctrl.bin"
  head -c 4096 /dev/zero >"$FAKE_NVME_DIR/id-ns.bin"
}
setup_diskcensus() {
  rm -f "$work/metrics" "$FAKE_NVME_DIR/calls"
  cmd=(env PLATFORM_SYSDISK_DEVICE=/dev/nvme0n1 PLATFORM_METRICS_FILE="$work/metrics" "$BIN_DIR/diskcensus")
}
observe_diskcensus() {
  cat "$work/metrics"
  log_state
}

# rebootask and haltask: the request to a fake power daemon on a private system bus.
setup_rebootask() {
  start_dbus_fake_peer "$work/calls" org.ostrel.PowerManager /org/ostrel/PowerManager \
    org.ostrel.PowerManager RequestRestart nothing
  cmd=("$BIN_DIR/rebootask" --delay=0 --request_reason=3)
}
observe_rebootask() {
  stop_dbus_fake_peer
  cat "$work/calls"
}
setup_haltask() {
  start_dbus_fake_peer "$work/calls" org.ostrel.PowerManager /org/ostrel/PowerManager \
    org.ostrel.PowerManager RequestShutdown nothing
  cmd=("$BIN_DIR/haltask" --delay=0 --request_reason=4)
}
observe_haltask() { observe_rebootask; }

# holdreaper: a holder of a session file, ended through /proc.
holding() { [ "$(readlink "/proc/$holder/fd/9")" = /home/ulmet/user/held ]; }
setup_holdreaper() {
  mountpoint -q /home || mount -t tmpfs tmpfs /home
  mkdir -p /home/ulmet/user
  : >/home/ulmet/user/held
  sleep 30 9</home/ulmet/user/held &
  holder=$!
  wait_until holding
  cmd=("$BIN_DIR/holdreaper" --session --file_holders --log_to_stderr)
}
observe_holdreaper() {
  wait "$holder" 2>/dev/null
  echo "holder ended by signal $(($? - 128))"
  file_state /home/ulmet/user/held
  log_state | sed "s/Process: $holder;/Process: HOLDER;/"
}

# localshift and tpmverask: their one log line.
setup_localshift() { cmd=("$BIN_DIR/localshift" --log_to_stderr); }
observe_localshift() { log_state; }
setup_tpmverask() { cmd=("$BIN_DIR/tpmverask"); }
observe_tpmverask() { answer_log_state; }

# preinitgate: a removable root disk; the marker is created.
fixture_preinitgate() {
  mkdir -p "$work/fixture/block/sdb"
  echo 1 >"$work/fixture/block/sdb/removable"
  serve_sysfs_shaped "$work/fixture/block" /sys/block
}
setup_preinitgate() {
  rm -rf /run/trustvault
  mkdir -p /run/trustvault
  cmd=(env PLATFORM_SYSDISK_DEVICE=/dev/sdb "$BIN_DIR/preinitgate" --log_to_stderr)
}
observe_preinitgate() {
  file_state /run/trustvault/no_preinit
  log_state
}

# restarttally: the reset counter, 41 before the run.
setup_restarttally() {
  mountpoint -q /var/lib || mount -t tmpfs tmpfs /var/lib
  mkdir -p /var/lib/metrics/structured
  printf 41 >/var/lib/metrics/structured/reset-counter
  cmd=("$BIN_DIR/restarttally")
}
observe_restarttally() {
  cat /var/lib/metrics/structured/reset-counter
  echo
  log_state
}

# ramgleaner: the console ring of a .pstore file.
fixture_ramgleaner() {
  truncate -s 1048576 "$work/fixture/kelpvm.pstore"
  printf 'DBGC\x05\x00\x00\x00\x05\x00\x00\x00hello' |
    dd of="$work/fixture/kelpvm.pstore" bs=1 seek=778240 conv=notrunc status=none
}
setup_ramgleaner() { cmd=("$BIN_DIR/ramgleaner" --file="$work/fixture/kelpvm.pstore"); }
observe_ramgleaner() {
  file_state "$work/fixture/kelpvm.pstore"
  answer_log_state
}

# segquery: the feature level from the tiering library's device file.
fixture_segquery() {
  printf 'feature_level=2\nscope_level=1\nsupported_features=FeatureA\n' >"$work/fixture/device.conf"
}
setup_segquery() { cmd=(env PLATFORM_TIERING_FILE="$work/fixture/device.conf" "$BIN_DIR/segquery" --feature_level); }
observe_segquery() { file_state "$work/fixture/device.conf"; }

# sockwait: a stream socket where a datagram socket is wanted: connect fails, status 1.
setup_sockwait() {
  rm -f "$work/stream"
  "$TEST_BIN_DIR/sockwait_test_bind" stream "$work/stream" 0 3000 &
  binder=$!
  wait_until test -S "$work/stream"
  cmd=("$BIN_DIR/sockwait" --unix_socket="$work/stream" --timeout=5)
}
observe_sockwait() {
  kill "$binder" 2>/dev/null
  wait "$binder" 2>/dev/null
  log_state
}

# switchpoke: an event node that is no input device, in a /dev of its own: nothing qualifies.
setup_switchpoke() {
  rm -rf "$work/dev" && mkdir -p "$work/dev/input"
  : >"$work/dev/input/event0"
  wrap=(unshare --mount --propagation private sh -c \
    ': >"$1/null" && mount --bind /dev/null "$1/null" && mount --rbind "$1" /dev && shift && exec "$@"' \
    sh "$work/dev")
  cmd=("$BIN_DIR/switchpoke" --code=lid --value=1)
}
observe_switchpoke() { file_state "$work/dev/input/event0"; }

# tavrid: a sysroot whose identity table matches.
le32() {  # little-endian bytes of a 32-bit number, as printf escapes
  printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) \
    $((($1 >> 16) & 255)) $((($1 >> 24) & 255))
}
fixture_tavrid() {
  local root=$work/fixture/sysroot
  mkdir -p "$root/sys/class/dmi/id" "$root/usr/share/tavrin-config"
  printf 'sku291\n' >"$root/sys/class/dmi/id/product_sku"
  printf "$(le32 4)$(le32 1)$(le32 1)$(le32 0)$(le32 291)$(le32 0)$(le32 1)\\0qq-key\\0" \
    >"$root/usr/share/tavrin-config/identity.bin"
}
setup_tavrid() { cmd=("$BIN_DIR/tavrid" --sysroot="$work/fixture/sysroot"); }
observe_tavrid() {
  file_state "$work/fixture/sysroot/sys/class/dmi/id/product_sku" \
    "$work/fixture/sysroot/usr/share/tavrin-config/identity.bin"
}

# wipeout: a file on tmpfs, which has no blocks to erase: refused, status 74, the file untouched.
fixture_wipeout() {
  : >"$work/fixture/drop_caches"
  mount --bind "$work/fixture/drop_caches" /proc/sys/vm/drop_caches ||
    skip "cannot bind over /proc/sys/vm/drop_caches"
}
setup_wipeout() {
  echo "keep me" >"$work/secret"
  : >"$work/fixture/drop_caches"
  cmd=("$BIN_DIR/wipeout" "$work/secret")
}
observe_wipeout() {
  file_state "$work/secret" "$work/fixture/drop_caches"
  log_state | sed -E 's/[0-9]+:[0-9]{4}\/[0-9.]+//'
}

# dorvenq and prelvik: an inspection with an empty configuration, its result also in a file,
# which is written only once the result is on standard output. Their error report takes four lines
# in place of the line that names the result file.
fixture_inspection() { printf '{}' >"$work/fixture/empty.json"; }
setup_dorvenq() {
  rm -f "$work/result.json"
  cmd=("$BIN_DIR/dorvenq" fai -c "$work/fixture/empty.json" -o "$work/result.json")
}
observe_dorvenq() {
  if [ -n "$answer_lost" ] && [ ! -e "$work/result.json" ]; then
    echo "$open_state"  # (no result file after a lost answer, as it should be)
  else
    file_state "$work/result.json"
  fi
}
setup_prelvik() {
  rm -f "$work/result.json"
  cmd=("$BIN_DIR/prelvik" --config-path "$work/fixture/empty.json" --output-path "$work/result.json")
}
observe_prelvik() { observe_dorvenq; }

# ---- prerequisites shared by several rows ----

[ -c /dev/full ] || skip "/dev/full is missing"
command -v umockdev-run >/dev/null || skip "umockdev-run is not installed"
command -v faketime >/dev/null || skip "faketime is not installed"
command -v python3 >/dev/null || skip "python3 is not installed"
mkdir -p /run/udev/data /run/lock/power_override
export FAKE_LOG_DIR=$work/modem_log
mkdir -p "$FAKE_LOG_DIR"
start_private_system_bus "$work"
trap 'kill $PRIVATE_BUS_PID 2>/dev/null; cleanup' EXIT
for fixture in padmender panelwright burnwick bpfpinner diskcensus preinitgate ramgleaner segquery \
  tavrid wipeout inspection; do
  "fixture_$fixture"
done
# The fakes of outside programs go in at once: an overlay made for one would hide a fake bound
# earlier in the same directory.
install_fakes "$work" "$work/fakes" "${fakes[@]}"

# ---- the table: row, its status with open streams, and its failure status when standard output
# is its answer ("-": none) with the lines its report takes ----
while read -r name open_status answer report_lines; do
  [ -n "$name" ] || continue
  [[ "$name" =~ ${HOSTILE_STREAMS_ROWS:-.} ]] || continue  # a pattern to run some rows only
  check_row "$name" "$open_status" "$answer" "$report_lines"
done <<'TABLE'
padmender             0   -
padmender_version     0   251
padforge              1   -
panelwright           0   -
panelwright_pd        251 -
panelwright_i2c       0   -
panelsmith            1   -
burnwick              0   -
qx480_helper          0   1
tv227kr_helper        0   1
mz905hd_helper        0   1
mz905hd_helper_flash  0   -
radiotrim             0   -
bpfpinner             1   -
diskcensus            0   -
rebootask             0   -
haltask               0   -
holdreaper            0   -
localshift            0   -
tpmverask             0   1
preinitgate           1   -
restarttally          0   -
ramgleaner            0   1
segquery              0   1
sockwait              1   -
switchpoke            1   -
tavrid                0   1
wipeout               74  -
dorvenq               0   1 3
prelvik               0   1 3
TABLE

# Every program of the bin directory has its row.
for program in "$BIN_DIR"/*; do
  name=$(basename "$program" | tr - _)
  declare -F "setup_$name" >/dev/null || fail "no row for $(basename "$program")"
done
finish
