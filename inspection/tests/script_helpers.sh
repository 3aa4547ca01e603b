# Helpers of the inspection programs' black-box tests. Source it after testing/script_lib.sh; $dir
# names the test's own directory, and fakes go to $dir/bin.

DORVENQ=$BIN_DIR/dorvenq
PRELVIK=$BIN_DIR/prelvik
loops=()

# An executable fake program `name` in $dir/bin running `body` with /bin/sh.
fake() {  # name body
  printf '#!/bin/sh\n%s\n' "$2" > "$dir/bin/$1"
  chmod 755 "$dir/bin/$1"
}

# Runs a command with the fakes first on PATH and $dir/tmp as TMPDIR. Its standard output and error land
# in $dir/stdout and $dir/stderr, its status in $status.
run() {
  PATH="$dir/bin:$PATH" TMPDIR="$dir/tmp" "$@" > "$dir/stdout" 2> "$dir/stderr"
  status=$?
}

# A partition: an image of `type` (ext4, vfat or none) filled from the directory `source` (may be empty),
# attached to its own loop device and reached through the symbolic link `link`.
partition() {  # source link type
  local image=$dir/$(basename "$2").img loop
  truncate -s 16M "$image"
  case "$3" in
    ext4) mke2fs -q -F -t ext4 ${1:+-d "$1"} "$image" || skip "mke2fs failed" ;;
    vfat) mkfs.vfat "$image" >/dev/null || skip "mkfs.vfat failed" ;;
    none) ;;
  esac
  loop=$(losetup --find --show "$image") || skip "cannot attach a loop device"
  loops+=("$loop")
  ln -s "$loop" "$2"
}

# Unmounts everything mounted below `path`, deepest first.
unmount_below() {  # path
  grep -o " $1/[^ ]*" /proc/self/mounts | sort -r | while read -r m; do umount -l "$m"; done
}

# For tests that mount: makes $dir (with bin/ and tmp/) and, at exit, unmounts what is left below it (a
# collector that fails after mounting leaves its partition mounted), then the tmpfs mounts made by
# mount_tmpfs_over, detaches the loop devices made by partition and removes $dir.
system_mounts=()
make_mount_test_dir() {  # name
  dir=$(mktemp -d "/tmp/$1.XXXXXX")
  trap cleanup_mount_test EXIT
  mkdir "$dir/bin" "$dir/tmp"
}
cleanup_mount_test() {
  unmount_below "$dir"
  for m in "${system_mounts[@]}"; do umount -l "$m"; done
  for l in "${loops[@]}"; do losetup -d "$l"; done
  rm -rf "$dir"
}
mount_tmpfs_over() {  # directory
  mount -t tmpfs tmpfs "$1" && system_mounts+=("$1")
}

# Runs a command as run does, under strace, and writes what the program did to the machine to
# $dir/transcript, one line per operation, in order: every directory made, file opened (reads and
# writes, with their flags), positioned read, file removed, mount and unmount by the program itself, and every program
# it started, with its argv and where its standard streams went ("null" for /dev/null, "captured" for a
# pipe to the program, "inherited"). Programs started by those programs are left out. $dir is written
# "$D", the temporary directories made by the program "T1", "T2"... in the order they were made, and
# the random part of the region file's name "XXXXXX". Files of the loader, the sanitizers, /proc and the
# kernel's block-device tree (/sys/dev/block) are left out. PATH is $run_path when set, else $dir/bin before the test's own.
traced_run() {
  command -v strace > /dev/null || skip "strace missing"
  strace -o /dev/null true 2> /dev/null || skip "strace cannot trace here"
  [ -e "$dir/starts" ] && echo 0 > "$dir/starts"
  local timeout strace
  timeout=$(command -v timeout) strace=$(command -v strace)
  # LeakSanitizer cannot work under ptrace; the untraced runs keep it.
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
    PATH="${run_path:-$dir/bin:$PATH}" TMPDIR="$dir/tmp" "$timeout" 120 "$strace" -f -qq -e signal=none -s 65536 -o "$dir/strace" \
    -e trace=execve,mount,umount2,openat,pread64,mkdir,unlink,clone,clone3,vfork,dup2,dup3 "$@" > "$dir/stdout" 2> "$dir/stderr"
  status=$?
  awk -v dir="$dir" -f "$SOURCE_DIR/inspection/tests/transcript.awk" "$dir/strace" "$dir/strace" > "$dir/transcript"
}
