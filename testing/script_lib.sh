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

expect_eq() {  # actual expected what
  [ "$1" = "$2" ] || fail "$3: expected '$2', got '$1'"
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
