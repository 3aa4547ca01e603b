# Turns an strace log (strace -f -o, read twice: awk -f transcript.awk log log) of one inspection run
# into its transcript; see traced_run in script_helpers.sh.
function normal(text,    out, name) {
  gsub(dir, "$D", text)
  while (match(text, /\$D\/tmp\/inspection-[A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9]/)) {
    name = substr(text, RSTART, RLENGTH)
    if (!(name in temp)) temp[name] = "$T" (++temps)
    text = substr(text, 1, RSTART - 1) temp[name] substr(text, RSTART + RLENGTH)
  }
  # A descriptor's number depends on what the program inherited.
  gsub(/\/proc\/self\/fd\/[0-9]+/, "/proc/self/fd/N", text)
  gsub(/ro_qmvvd[A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9]/, "ro_qmvvdXXXXXX", text)
  return text
}
function call(line) { sub(/^[0-9]+ +/, "", line); sub(/\) +=/, ") =", line); return line }
function result(line) { sub(/.*\) += /, "", line); sub(/ .*$/, "", line); return line }
# First pass: the program's own process and the processes it started.
NR == FNR {
  if (FNR == 1) main = $1
  if ($1 == main && match($0, /(clone3?|vfork)(\(| resumed>).* += [0-9]+$/)) child[$NF] = 1
  next
}
$1 == main {
  line = call($0)
  if (line ~ /^(mount|umount2|mkdir|unlink)\(/) { print normal(line); next }
  # Positioned reads of the files listed here (not the loader's).
  if (line ~ /^pread64\([0-9]+, /) {
    fd = substr(line, 9); sub(/,.*/, "", fd)
    if (fd in listed) { sub(/^pread64\([0-9]+, /, "pread64(fd, ", line); print normal(line) }
    next
  }
  if (line ~ /^openat\(AT_FDCWD, "/) {
    path = line; sub(/^openat\(AT_FDCWD, "/, "", path); sub(/".*/, "", path)
    fd = result(line)
    delete listed[fd]
    if (path ~ /^\/(proc|lib|usr\/lib|etc\/ld\.so|sys\/dev\/block)|^\/dev\/(null|urandom)$/) next
    listed[fd] = 1
    sub(/= [0-9]+$/, "= fd", line)
    print normal(line)
  }
  next
}
$1 in child && !($1 in started) {
  pid = $1
  line = call($0)
  if (line ~ /^openat\(AT_FDCWD, "\/dev\/null"/) {
    fd = result(line)
    if (fd <= 2) stream[pid, fd] = "null"
    else nullfd[pid] = fd
    next
  }
  if (line ~ /^dup[23]\(/) {
    split(substr(line, index(line, "(") + 1), fds, /[,)] */)
    stream[pid, fds[2]] = fds[1] == nullfd[pid] ? "null" : "captured"
    next
  }
  # A program looked up through PATH is tried in each directory: only the try that works counts.
  if (line ~ /^execve\(/) {
    pending[pid] = line
    if (line !~ /<unfinished \.\.\.>$/) finish_exec(pid, result(line))
    next
  }
  if (line ~ /^<\.\.\. execve resumed>/) finish_exec(pid, result(line))
}
function finish_exec(pid, outcome,    line, s, fd) {
  if (outcome != "0") return
  started[pid] = 1
  line = pending[pid]
  sub(/, 0x[0-9a-f]+ \/\* [0-9]+ vars \*\/.*$/, "", line)
  sub(/^execve\(/, "exec ", line)
  s = ""
  for (fd = 0; fd <= 2; fd++) s = s " " ((pid, fd) in stream ? stream[pid, fd] : "inherited")
  print normal(line) " |" s
}
