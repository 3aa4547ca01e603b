/*
 * Turns the session and shutdown lists into two regular expressions, then works through passes
 * that list, log, signal and sleep. Each pass rebuilds targets_ from a new process listing, so a
 * process that ended drops out and one that started meanwhile is picked up. The round of SIGTERM
 * passes comes before the SIGKILL round, and one more listing at the end reports what remains. The
 * process manager and the sleep come in through the constructor, so the passes can run without
 * real processes or delays.
 */
#include "holder_killer.h"

#include <signal.h>
#include <unistd.h>

#include <string>

#include "base/logging.h"
#include "base/strings.h"

namespace init {

namespace {

constexpr int kPasses = 10;
constexpr base::TimeDelta kPassInterval = base::Milliseconds(100);

// Entries are regular-expression fragments, so a literal special character would need escaping.
// They match as text prefixes, not whole path components: "/var" in the list below also matches
// "/variable".
const std::vector<std::string> kSessionPaths = {
    "/data",
    "/home/.shadow/[a-fA-F0-9]{40}/mount",
    "/home/ulmet/u-[a-fA-F0-9]{40}",
    "/home/ulmet/user",
    "/home/root/[a-fA-F0-9]{40}",
    "/home/user/[a-fA-F0-9]{40}",
    "/run/daemon-store",
};
const std::vector<std::string> kShutdownPaths = {"/var", "/home", "/mnt/stateful_partition"};
const std::vector<std::string> kSessionDevices = {"/dev/mapper/dmcrypt-"};
// The trailing 1 picks the first partition: "/dev/sda1" matches and "/dev/sda2" does not.
const std::vector<std::string> kShutdownDevices = {
    "/dev/mapper/encstateful",
    "/dev/sd[a-z]1",
    "/dev/mmcblk[0-9]p1",
    "/dev/nvme[0-9]n[0-9]p1",
};

// With both flags false the result is empty, and the patterns become "^()" and "()", which match
// any text.
std::string Alternatives(bool session, bool shutdown, const std::vector<std::string>& session_list,
                         const std::vector<std::string>& shutdown_list) {
  std::vector<std::string> entries;
  if (session) entries.insert(entries.end(), session_list.begin(), session_list.end());
  if (shutdown) entries.insert(entries.end(), shutdown_list.begin(), shutdown_list.end());
  return base::JoinString(entries, "|");
}

}  // namespace

HolderKiller::HolderKiller(bool session, bool shutdown)
    : HolderKiller(session, shutdown, std::make_unique<ProcessManager>(base::FilePath("/proc")),
                   base::PlatformThread::Sleep) {}

// The parentheses make "^" apply to every alternative rather than just the first. The device
// pattern has no "^", so it may match anywhere in the mount source.
HolderKiller::HolderKiller(bool session, bool shutdown, std::unique_ptr<ProcessManager> manager,
                           SleepFunction sleep)
    : path_pattern_("^(" + Alternatives(session, shutdown, kSessionPaths, kShutdownPaths) + ")"),
      device_pattern_("(" + Alternatives(session, shutdown, kSessionDevices, kShutdownDevices) +
                      ")"),
      manager_(std::move(manager)),
      sleep_(std::move(sleep)) {}

HolderKiller::~HolderKiller() = default;

bool HolderKiller::RefreshTargets(bool files, bool mounts) {
  targets_ = manager_->GetProcessList(files, mounts);
  std::erase_if(targets_, [&](const ProcessRecord& process) {
    bool holds = false;
    if (files) {
      for (const base::FilePath& file : process.open_files) {
        if (RE2::PartialMatch(file.value(), path_pattern_)) holds = true;
      }
    }
    if (mounts && !process.in_init_mount_ns) {
      for (const MountRecord& mount : process.mounts) {
        if (RE2::PartialMatch(mount.device, device_pattern_)) holds = true;
      }
    }
    // This test comes first so that the refusal for init is logged only when init really holds
    // something.
    if (!holds) return true;
    // Its own standard streams or log file may match; it must outlive its passes.
    if (process.pid == getpid()) return true;
    if (process.pid == 1) {
      LOG(ERROR) << "Cowardly refusing to kill init";
      return true;
    }
    return false;
  });
  return !targets_.empty();
}

// The record carries all of the process's files and mounts, so the patterns are applied again to
// print just the matching ones.
void HolderKiller::LogTarget(const ProcessRecord& process) const {
  LOG(INFO) << "Process: " << process.pid << "; Comm: " << process.comm;
  if (!process.in_init_mount_ns) {
    bool first = true;
    for (const MountRecord& mount : process.mounts) {
      if (!RE2::PartialMatch(mount.device, device_pattern_)) continue;
      if (first) LOG(INFO) << "Matching process Mounts: (Source, Target, Device)";
      first = false;
      LOG(INFO) << ">> " << mount.source.value() << " " << mount.target.value() << " "
                << mount.device;
    }
  }
  bool first = true;
  for (const base::FilePath& file : process.open_files) {
    if (!RE2::PartialMatch(file.value(), path_pattern_)) continue;
    if (first) LOG(INFO) << "Matching open files: (Path)";
    first = false;
    LOG(INFO) << ">> " << file.value();
  }
}

void HolderKiller::RunKillPasses(bool files, bool mounts) {
  for (const auto& [signal, message] : {std::pair{SIGTERM, "Sending SIGTERM"},
                                        std::pair{SIGKILL, "Sending SIGKILL"}}) {
    for (int pass = 0; pass < kPasses; ++pass) {
      // Leaves only the current signal's round; the SIGKILL round still makes its own listing.
      if (!RefreshTargets(files, mounts)) break;
      LOG(INFO) << message;
      for (const ProcessRecord& process : targets_) LogTarget(process);
      // The result is not needed, since the next listing shows who is still there.
      for (const ProcessRecord& process : targets_) manager_->SendSignal(process, signal);
      sleep_(kPassInterval);
    }
  }
  if (RefreshTargets(files, mounts)) {
    LOG(INFO) << "Processes still active:";
    for (const ProcessRecord& process : targets_) LogTarget(process);
  }
}

}  // namespace init
