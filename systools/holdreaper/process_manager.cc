/*
 * Builds process records from a procfs tree by reading each numeric directory's comm, mountinfo,
 * fd links and ns/mnt link. The mount namespace of process 1 is read first, as the reference
 * against which every other process is compared. Processes may end while they are being read, so a
 * missing entry is taken as normal: it leaves its part of the record empty, or drops the process
 * when comm is gone. Other read errors are logged and the listing goes on.
 */
#include "process_manager.h"

#include <signal.h>

#include <cerrno>
#include <climits>

#include "base/logging.h"
#include "base/strings.h"

namespace init {

namespace {

// A mountinfo line: fields 4 and 5, then the optional fields up to a lone "-", then the file-system
// type and the mount source. False for a line that lacks any of them.
bool ParseMountLine(std::string_view line, MountRecord* record) {
  const std::vector<std::string> fields =
      base::SplitString(line, " ", base::TRIM_WHITESPACE, base::SPLIT_WANT_NONEMPTY);
  // Guards the reads of fields[3] and fields[4] below.
  if (fields.size() < 5) return false;
  // In "40 30 0:50 /u /mnt rw master:3 - ext4 /dev/sda1 rw" the "-" is at index 7, so the device
  // is fields[9].
  size_t separator = 5;
  while (separator < fields.size() && fields[separator] != "-") ++separator;
  // Also rejects a line without "-", where separator has run up to fields.size().
  if (separator + 2 >= fields.size()) return false;
  record->source = base::FilePath(fields[3]);
  record->target = base::FilePath(fields[4]);
  record->device = fields[separator + 2];
  return true;
}

// Separates process directories from other procfs entries such as "self". The INT_MAX limit keeps
// the cast from giving a negative pid, which kill() would take as a process group.
bool ParsePid(const std::string& name, pid_t* pid) {
  unsigned value;
  if (!base::StringToUint(name, &value) || value > INT_MAX) return false;
  *pid = static_cast<pid_t>(value);
  return true;
}

}  // namespace

ProcessManager::ProcessManager(const base::FilePath& proc_root) : proc_root_(proc_root) {}

ProcessManager::~ProcessManager() = default;

base::FilePath ProcessManager::ProcessPath(pid_t pid, const char* name) const {
  return base::FilePath(base::StringPrintf("%s/%d/%s", proc_root_.value().c_str(), pid, name));
}

std::vector<ProcessRecord> ProcessManager::GetProcessList(bool need_files, bool need_mounts) {
  std::vector<ProcessRecord> processes;
  // Without this reference no process could be placed inside or outside init's namespace, so the
  // whole listing is given up.
  const std::string init_mount_ns = GetMountNamespace(1);
  if (init_mount_ns.empty()) {
    LOG(ERROR) << "Failed to get init mount namespace";
    return processes;
  }
  base::FileEnumerator entries(proc_root_, false, base::FileEnumerator::DIRECTORIES);
  for (base::FilePath entry = entries.Next(); !entry.empty(); entry = entries.Next()) {
    ProcessRecord process;
    if (!ParsePid(entry.BaseName().value(), &process.pid)) continue;
    if (need_mounts) process.mounts = GetMountsForProcess(process.pid);
    if (need_files) process.open_files = GetOpenFilesForProcess(process.pid);
    std::string comm;
    if (!base::ReadFileToString(entry.Append("comm"), &comm)) {
      // ENOENT means the process ended after its directory was listed.
      if (errno != ENOENT) PLOG(ERROR) << "Failed to read comm for " << process.pid;
      continue;
    }
    process.comm = std::string(base::TrimWhitespaceASCII(comm, base::TRIM_TRAILING));
    const std::string mount_ns = GetMountNamespace(process.pid);
    // An unreadable namespace counts as init's, so the process cannot become a target through its
    // mounts, though its open files still count.
    process.in_init_mount_ns = mount_ns.empty() || mount_ns == init_mount_ns;
    processes.push_back(std::move(process));
  }
  return processes;
}

bool ProcessManager::SendSignal(const ProcessRecord& process, int signal) {
  return kill(process.pid, signal) == 0;
}

std::vector<MountRecord> ProcessManager::GetMountsForProcess(pid_t pid) {
  std::vector<MountRecord> mounts;
  std::string mountinfo;
  if (!base::ReadFileToString(ProcessPath(pid, "mountinfo"), &mountinfo)) {
    // Both errors can come from a process that is already gone or exiting, so they are not logged.
    if (errno != ENOENT && errno != EINVAL) PLOG(ERROR) << "Failed to read mount info for " << pid;
    return mounts;
  }
  for (const std::string_view line :
       base::SplitStringPiece(mountinfo, "\n", base::KEEP_WHITESPACE, base::SPLIT_WANT_NONEMPTY)) {
    MountRecord record;
    if (ParseMountLine(line, &record)) mounts.push_back(std::move(record));
  }
  return mounts;
}

std::vector<base::FilePath> ProcessManager::GetOpenFilesForProcess(pid_t pid) {
  std::vector<base::FilePath> files;
  // SHOW_SYM_LINKS makes GetInfo() describe the link itself and not its target, which the S_ISLNK
  // test below depends on.
  base::FileEnumerator entries(ProcessPath(pid, "fd"), false,
                               base::FileEnumerator::FILES | base::FileEnumerator::DIRECTORIES |
                                   base::FileEnumerator::SHOW_SYM_LINKS);
  for (base::FilePath link = entries.Next(); !link.empty(); link = entries.Next()) {
    if (!S_ISLNK(entries.GetInfo().stat().st_mode)) continue;
    base::FilePath target;
    if (base::ReadSymbolicLink(link, &target)) {
      // The target is kept as procfs words it, so it need not be a path: a socket reads like
      // "socket:[5]".
      files.push_back(target);
    } else if (errno != ENOENT) {
      PLOG(ERROR) << "Failed to read link " << link.value();
    }
  }
  return files;
}

// Returns the link's text, such as "mnt:[4026531840]". Two processes share a namespace when these
// texts are equal; an empty text means that the link could not be read.
std::string ProcessManager::GetMountNamespace(pid_t pid) {
  const base::FilePath link = ProcessPath(pid, "ns/mnt");
  base::FilePath target;
  if (!base::ReadSymbolicLink(link, &target)) {
    if (errno != ENOENT) PLOG(ERROR) << "Failed to read link " << link.value();
    return std::string();
  }
  return target.value();
}

}  // namespace init
