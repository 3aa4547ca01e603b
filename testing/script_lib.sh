# Helpers for black-box tests written in shell: checks that count failures, skipping, and a private
# mount namespace. Source it, then call enter_private_mount_namespace "$@" first when the test mounts
# over fixed paths.

failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

skip() {
  echo "skipped: $*"
  exit 77
}

# Runs the calling script again inside a private mount namespace (root only), so that its mounts
# vanish with it and never touch the host.
enter_private_mount_namespace() {
  [ -n "${PLATFORM_TEST_IN_NAMESPACE:-}" ] && return 0
  [ "$(id -u)" -eq 0 ] || skip "needs root for a private mount namespace"
  unshare --mount --propagation private true 2>/dev/null || skip "mount namespaces unavailable"
  PLATFORM_TEST_IN_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$@"
}

# Runs the calling script again as process 1 of a new PID namespace with its own /proc, in a
# private mount namespace (root only): for tests of tools that signal processes, which then see
# only the test's own.
enter_private_pid_namespace() {
  [ -n "${PLATFORM_TEST_IN_PID_NAMESPACE:-}" ] && return 0
  [ "$(id -u)" -eq 0 ] || skip "needs root for a PID namespace"
  unshare -pfm --mount-proc true 2>/dev/null || skip "PID namespaces unavailable"
  PLATFORM_TEST_IN_PID_NAMESPACE=1 PLATFORM_TEST_IN_NAMESPACE=1 \
    exec unshare -pfm --mount-proc --propagation private "$0" "$@"
}

# wait_until <command> [<argument>...]: runs the command every 10 ms until it succeeds, for up to
# 5 s; fails when it never did.
wait_until() {
  local _
  for _ in $(seq 500); do
    "$@" && return 0
    sleep 0.01
  done
  "$@"
}

# install_fakes <scratch dir> <fakes dir> <absolute path>...
# Puts <fakes dir>/<base name> at each absolute path (call it inside a private mount namespace):
# bound over an existing file, or, where the file is missing, in a read-only overlay over the
# nearest directory that exists, with any missing directories made in the overlay's layer (a new
# directory under <scratch dir> for each call).
install_fakes() {
  local scratch=$1 fakes=$2 target dir layers
  shift 2
  layers=$(mktemp -d "$scratch/layers.XXXXXX")
  local -A overlaid=() layered=()
  for target in "$@"; do
    [ -e "$target" ] && continue
    dir=$(dirname "$target")
    while [ ! -d "$dir" ]; do dir=$(dirname "$dir"); done
    mkdir -p "$(dirname "$layers$target")"
    cp "$fakes/$(basename "$target")" "$layers$target"
    overlaid[$dir]=1
    layered[$target]=1
  done
  while read -r dir; do
    [ -n "$dir" ] || continue
    mount -t overlay overlay -o "lowerdir=$layers$dir:$dir" "$dir" ||
      skip "cannot mount an overlay over $dir"
  done < <(printf '%s\n' "${!overlaid[@]}" | sort)
  for target in "$@"; do
    [ -n "${layered[$target]:-}" ] && continue
    mount --bind "$fakes/$(basename "$target")" "$target" || skip "cannot bind a fake over $target"
  done
}

# start_private_system_bus <dir>: starts a dbus-daemon (the session configuration) listening in
# <dir>, exports DBUS_SYSTEM_BUS_ADDRESS for it and stops it when the script exits (set the
# script's own EXIT trap before calling this; it is kept).
start_private_system_bus() {
  local dir=$1 previous
  command -v dbus-daemon >/dev/null || skip "dbus-daemon is not installed"
  dbus-daemon --config-file=/usr/share/dbus-1/session.conf --address="unix:path=$dir/system_bus" \
    --nofork --nopidfile --print-address=3 --print-pid=4 3>"$dir/bus_address" 4>"$dir/bus_pid" &
  wait_until test -s "$dir/bus_address" -a -s "$dir/bus_pid" || skip "dbus-daemon did not start"
  DBUS_SYSTEM_BUS_ADDRESS=$(head -n 1 "$dir/bus_address")
  export DBUS_SYSTEM_BUS_ADDRESS
  PRIVATE_BUS_PID=$(head -n 1 "$dir/bus_pid")
  previous=$(trap -p EXIT)
  eval "set -- ${previous:-trap -- '' EXIT}"
  trap "kill $PRIVATE_BUS_PID 2>/dev/null; $3" EXIT
}

# start_dbus_fake_peer <record file> <service> <object> <interface> <method> <answer...>: starts
# the fake service of platform/tests (dbus_fake_peer) on the private bus and waits until it owns
# its name; its pid is FAKE_PEER_PID. stop_dbus_fake_peer ends it.
start_dbus_fake_peer() {
  local record=$1
  shift
  rm -f "$record"
  "$TEST_BIN_DIR/dbus_fake_peer" "$1" "$2" "$3" "$4" "$record" "${@:5}" &
  FAKE_PEER_PID=$!
  wait_until test -e "$record" || fail "the fake D-Bus peer did not start"
}

stop_dbus_fake_peer() {
  kill "$FAKE_PEER_PID" 2>/dev/null
  wait "$FAKE_PEER_PID" 2>/dev/null
}

# run_call_shim <record file> [NAME=value...] -- <program> [<argument>...]: runs the program with
# the call shim of systools/testing preloaded (settings CALL_SHIM_..., see call_shim.c), its
# transcript in <record file> (emptied first), under a 60 s limit; returns the program's status.
run_call_shim() {
  local record=$1 env=()
  shift
  while [ "$1" != -- ]; do env+=("$1"); shift; done
  shift
  : > "$record"
  env CALL_SHIM_RECORD="$record" "${env[@]}" LD_PRELOAD="$TEST_BIN_DIR/libsystools_call_shim.so" \
    ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0" timeout 60 "$@"
}

# serve_sysfs_shaped <source dir> <mount point> [<reported size>]: serves the directory read-only
# over the mount point in the shape of sysfs (systools/testing/sysfs_shape_fs: every file reports
# 4096 bytes, or the size given, 0 for debugfs, and reads return what the file holds); call it
# inside a private mount namespace. Skips without FUSE.
serve_sysfs_shaped() {
  [ -c /dev/fuse ] || skip "FUSE is unavailable (no /dev/fuse)"
  "$TEST_BIN_DIR/sysfs_shape_fs" "$@" &
  wait_until mountpoint -q "$2" || skip "cannot mount a FUSE file system over $2"
}

expect_eq() {  # actual expected what
  [ "$1" = "$2" ] || fail "$3: expected '$2', got '$1'"
}

# The file holds exactly these bytes (trailing newlines included, which $(...) would drop).
expect_file_bytes() {  # file expected-bytes what
  if ! printf '%s' "$2" | cmp -s - "$1"; then
    fail "$3: expected bytes $(printf '%s' "$2" | od -An -c | tr -s ' '), got $(od -An -c "$1" | tr -s ' ')"
  fi
}

expect_contains() {  # text needle what
  case "$1" in
    *"$2"*) ;;
    *) fail "$3: '$2' not in: $1" ;;
  esac
}

expect_not_contains() {  # text needle what
  case "$1" in
    *"$2"*) fail "$3: '$2' unexpectedly in: $1" ;;
  esac
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
  exit 0
}
