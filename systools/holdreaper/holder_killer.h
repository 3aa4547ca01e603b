// Ends the processes that hold files open under the session's or the system's storage paths, or
// that keep such storage mounted outside init's mount namespace: SIGTERM first, then SIGKILL.
#ifndef SYSTOOLS_HOLDREAPER_HOLDER_KILLER_H_
#define SYSTOOLS_HOLDREAPER_HOLDER_KILLER_H_

#include <re2/re2.h>

#include <functional>
#include <memory>
#include <vector>

#include "base/time.h"
#include "process_manager.h"

namespace init {

class HolderKiller {
 public:
  using SleepFunction = std::function<void(base::TimeDelta)>;

  // Patterns for the session's paths and devices, the system's, or both; with neither, every
  // path and device matches.
  HolderKiller(bool session, bool shutdown);
  // The same over another process manager and sleep (tests).
  HolderKiller(bool session, bool shutdown, std::unique_ptr<ProcessManager> manager,
               SleepFunction sleep);
  HolderKiller(const HolderKiller&) = delete;
  HolderKiller& operator=(const HolderKiller&) = delete;
  ~HolderKiller();

  // Up to ten SIGTERM passes, then up to ten SIGKILL passes, 100 ms apart, over the processes that
  // hold files (files) or mounts (mounts); logs what is left.
  void RunKillPasses(bool files, bool mounts);

 private:
  // Lists the processes again and keeps the targets; false when there are none.
  bool RefreshTargets(bool files, bool mounts);
  void LogTarget(const ProcessRecord& process) const;

  RE2 path_pattern_;
  RE2 device_pattern_;
  std::vector<ProcessRecord> targets_;
  std::unique_ptr<ProcessManager> manager_;
  SleepFunction sleep_;
};

}  // namespace init

#endif  // SYSTOOLS_HOLDREAPER_HOLDER_KILLER_H_
