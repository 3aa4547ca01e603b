# Set-up shared by the black-box tests that serve a simulated hidraw node through FUSE. Source it and
# call fuse_node_setup first: it skips (77) without root or /dev/fuse, makes the scratch directory
# $tmp with the mount point $mnt, and arranges that on exit the node is unmounted, the server whose
# pid the test puts in $server is stopped, and $tmp is removed.

fuse_node_cleanup() {
  # Looked up in the mount table: mountpoint(1) cannot stat a mount whose server has died.
  if grep -qs " $mnt fuse" /proc/self/mounts; then umount "$mnt" 2>/dev/null || umount -l "$mnt"; fi
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}

fuse_node_setup() {
  if [ "$(id -u)" -ne 0 ]; then echo "skipped: mounting the FUSE node needs root"; exit 77; fi
  if [ ! -c /dev/fuse ]; then echo "skipped: /dev/fuse is missing"; exit 77; fi
  tmp=$(mktemp -d)
  mnt=$tmp/mnt
  server=
  trap fuse_node_cleanup EXIT
  mkdir "$mnt"
}

# Waits for the server in $server to serve $mnt/hidraw0; its standard error goes to
# $tmp/server.err. Skips (77) where FUSE cannot mount, fails when the server ends or the node does
# not appear.
fuse_node_wait() {
  # Bounded by a minute, not by a number of polls: a loaded machine can take seconds to mount.
  local deadline=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$deadline" ]; do
    [ -e "$mnt/hidraw0" ] && return 0
    if ! kill -0 "$server" 2>/dev/null; then
      if grep -qi "not permitted\|permission denied" "$tmp/server.err"; then
        echo "skipped: FUSE cannot mount here: $(head -n 1 "$tmp/server.err")"
        exit 77
      fi
      cat "$tmp/server.err"
      echo "FAIL: the FUSE node did not start"
      exit 1
    fi
    sleep 0.05
  done
  echo "FAIL: the FUSE node did not appear"
  exit 1
}

# After a run against a node whose server was set to end by itself (vanish=<n>): the server must be
# gone already (a kill then finds nothing to stop), and its mount is taken away. Prints a line and
# returns 1 when the server was still there. Call it in the test's own shell, not in $(...).
fuse_node_end_vanished() {
  local status=0
  kill "$server" 2>/dev/null || true
  wait "$server" || status=$?
  server=
  umount "$mnt" || umount -l "$mnt"
  [ "$status" -eq 0 ] || { echo "the node's server was still there after the run (status $status)"; return 1; }
}
