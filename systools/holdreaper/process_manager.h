// The processes of the system as procfs shows them: names, mount tables, open files and whether
// they share init's mount namespace.
#ifndef SYSTOOLS_HOLDREAPER_PROCESS_MANAGER_H_
#define SYSTOOLS_HOLDREAPER_PROCESS_MANAGER_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/files.h"

namespace init {

// One line of a process's mountinfo.
struct MountRecord {
  base::FilePath source;  // the root of the mount within its file system (fourth field)
  base::FilePath target;  // the mount point (fifth field)
  std::string device;     // the mount source (second field after the "-" separator)
};

struct ProcessRecord {
  pid_t pid = 0;
  bool in_init_mount_ns = true;
  std::string comm;
  std::vector<MountRecord> mounts;
  std::vector<base::FilePath> open_files;
};

class ProcessManager {
 public:
  // proc_root: where procfs is mounted ("/proc").
  explicit ProcessManager(const base::FilePath& proc_root);
  virtual ~ProcessManager();

  // Every process with a readable name; mounts and open files only when asked for.
  virtual std::vector<ProcessRecord> GetProcessList(bool need_files, bool need_mounts);
  // True when kill() succeeded.
  virtual bool SendSignal(const ProcessRecord& process, int signal);

 private:
  std::vector<MountRecord> GetMountsForProcess(pid_t pid);
  std::vector<base::FilePath> GetOpenFilesForProcess(pid_t pid);
  std::string GetMountNamespace(pid_t pid);
  base::FilePath ProcessPath(pid_t pid, const char* name) const;

  const base::FilePath proc_root_;
};

}  // namespace init

#endif  // SYSTOOLS_HOLDREAPER_PROCESS_MANAGER_H_
