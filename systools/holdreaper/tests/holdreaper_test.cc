/*
 * Tests the procfs reader against a made-up tree in a temporary directory, and the kill passes
 * against a scripted process manager. The reader's tests build the tree first, then list it and
 * compare the records. The killer's tests describe processes with Holder and hand them to
 * KillPasses, which runs all passes with a counting sleep and returns the signals, sleeps,
 * listings and log. No real process is signalled and no time is spent waiting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/logging.h"
#include "capture_stderr.h"
#include "holder_killer.h"
#include "process_manager.h"
#include "temp_dir.h"

namespace {

using platform_test::CaptureStderr;
using platform_test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Log lines as "LEVEL: message", without the header.
const bool kPlainLog = [] {
  // Runs during static initialisation, before any test, so that the expected log texts can be
  // compared literally.
  logging::LogSettings settings;
  settings.header = false;
  logging::SetLogSettings(settings);
  return true;
}();

// A directory tree laid out like procfs; its path is given to ProcessManager as proc_root.
class FakeProc {
 public:
  void Make(const std::string& relative, const std::string& content) { dir_.Make(relative, content); }
  // The target need not exist, which allows texts like "mnt:[4026531840]". A failed ASSERT returns
  // from this method only, and the test that called it goes on.
  void Link(const std::string& relative, const std::string& target) {
    const base::FilePath link = dir_.path().Append(relative);
    ASSERT_TRUE(base::CreateDirectory(link.DirName()));
    ASSERT_TRUE(base::CreateSymbolicLink(base::FilePath(target), link));
  }
  const base::FilePath& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// Directory order is not defined, so the records are sorted by pid before the tests index them.
std::vector<init::ProcessRecord> SortedList(init::ProcessManager& manager, bool files,
                                            bool mounts) {
  std::vector<init::ProcessRecord> list = manager.GetProcessList(files, mounts);
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return list;
}

// Pids 1, 20, 30 and 50 must be listed. Each of the others lacks something the reader insists on:
// 40 has no comm, while "self" and "12ab" are not numbers.
TEST(ProcessManager, ReadsProcfs) {
  FakeProc proc;
  proc.Make("1/comm", "init\n");
  proc.Link("1/ns/mnt", "mnt:[4026531840]");
  proc.Link("1/fd/0", "/dev/console");
  proc.Make("1/mountinfo", "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n");
  // The blank before the newline checks that all trailing whitespace is trimmed, not just the line
  // end.
  proc.Make("20/comm", "holder \n");
  proc.Link("20/ns/mnt", "mnt:[4026531840]");
  proc.Link("20/fd/3", "/home/ulmet/user/x");
  proc.Link("20/fd/4", "socket:[5]");
  // A regular file among the descriptors must be left out, as only links are read.
  proc.Make("20/fd/not_a_link", "");
  proc.Make("30/comm", "jailed\n");
  // Differs from the link text of process 1, which puts process 30 outside init's namespace.
  proc.Link("30/ns/mnt", "mnt:[4026532000]");
  proc.Make("30/mountinfo",
            "\n"
            "40 30 0:50 /u /home/chronos rw master:3 shared:9 - ext4 /dev/mapper/dmcrypt-t rw\n"
            "41 30 0:51 / /a rw - tmpfs\n"     // no mount source
            "42 30 0:52 / /b rw tmpfs x y\n"   // no separator
            "43 30 0:53 /\n"                   // no mount point
            "  44   30 0:54 /r /run rw - tmpfs tmpfs rw  \n");
  proc.Make("40/mountinfo", "");  // ended: no comm
  proc.Make("50/comm", "nons\n");
  proc.Make("self/comm", "self\n");
  proc.Make("12ab/comm", "bad\n");

  init::ProcessManager manager(proc.path());
  std::vector<init::ProcessRecord> list;
  const std::string log = CaptureStderr([&] { list = SortedList(manager, true, true); });
  // The silence also covers the missing mountinfo of 20, the missing fd directory of 30 and the
  // missing ns/mnt of 50.
  EXPECT_EQ(log, "");  // a vanished process is skipped silently
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].pid, 1);
  EXPECT_EQ(list[0].comm, "init");
  EXPECT_TRUE(list[0].in_init_mount_ns);
  ASSERT_EQ(list[0].mounts.size(), 1u);
  EXPECT_EQ(list[0].mounts[0].device, "/dev/sda1");

  EXPECT_EQ(list[1].pid, 20);
  EXPECT_EQ(list[1].comm, "holder");
  EXPECT_TRUE(list[1].in_init_mount_ns);
  std::vector<std::string> files;
  for (const auto& f : list[1].open_files) files.push_back(f.value());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"/home/ulmet/user/x", "socket:[5]"}));
  EXPECT_TRUE(list[1].mounts.empty());  // no mountinfo

  EXPECT_EQ(list[2].pid, 30);
  EXPECT_FALSE(list[2].in_init_mount_ns);
  ASSERT_EQ(list[2].mounts.size(), 2u);
  EXPECT_EQ(list[2].mounts[0].source.value(), "/u");
  EXPECT_EQ(list[2].mounts[0].target.value(), "/home/chronos");
  EXPECT_EQ(list[2].mounts[0].device, "/dev/mapper/dmcrypt-t");
  EXPECT_EQ(list[2].mounts[1].target.value(), "/run");
  EXPECT_EQ(list[2].mounts[1].device, "tmpfs");

  EXPECT_EQ(list[3].pid, 50);
  EXPECT_TRUE(list[3].in_init_mount_ns);  // its namespace cannot be read

  // Only what is asked for is read.
  list = SortedList(manager, false, false);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_TRUE(list[1].open_files.empty());
  EXPECT_TRUE(list[2].mounts.empty());
}

// Process 1 has a comm but no ns/mnt link, so even the readable process 20 must not be listed.
TEST(ProcessManager, WithoutInitNamespaceListsNothing) {
  FakeProc proc;
  proc.Make("1/comm", "init\n");
  proc.Make("20/comm", "x\n");
  init::ProcessManager manager(proc.path());
  std::vector<init::ProcessRecord> list;
  const std::string log = CaptureStderr([&] { list = manager.GetProcessList(true, true); });
  EXPECT_TRUE(list.empty());
  EXPECT_THAT(log, HasSubstr("Failed to get init mount namespace"));
}

// A scripted system: a process ends on the first signal it does not ignore.
class FakeManager : public init::ProcessManager {
 public:
  // With both flags false, the first signal of either kind ends the process. ignores_term leaves
  // SIGKILL effective; unkillable withstands both.
  struct Process {
    init::ProcessRecord record;
    bool ignores_term = false;
    bool unkillable = false;
  };

  // The base class gets a root that is not used, since both of its public virtual methods are
  // overridden.
  explicit FakeManager(std::vector<Process> processes)
      : ProcessManager(base::FilePath("/nonexistent")), processes_(std::move(processes)) {}

  // Clears what was not asked for, as the real listing leaves it empty, so a test notices if the
  // killer relies on data it did not request.
  std::vector<init::ProcessRecord> GetProcessList(bool need_files, bool need_mounts) override {
    ++lists;
    std::vector<init::ProcessRecord> list;
    for (const Process& p : processes_) {
      init::ProcessRecord record = p.record;
      if (!need_files) record.open_files.clear();
      if (!need_mounts) record.mounts.clear();
      list.push_back(record);
    }
    return list;
  }

  // Records the signal even when the process survives it. The effect shows in the next listing,
  // because the entry is removed from processes_ here.
  bool SendSignal(const init::ProcessRecord& process, int signal) override {
    signals->emplace_back(process.pid, signal);
    std::erase_if(processes_, [&](const Process& p) {
      return p.record.pid == process.pid && !p.unkillable &&
             (signal == SIGKILL || !p.ignores_term);
    });
    return true;
  }

  int lists = 0;
  // Not owned. It must be set before the first SendSignal, which dereferences it without a check.
  std::vector<std::pair<int, int>>* signals = nullptr;

 private:
  std::vector<Process> processes_;
};

// Describes a process named after its pid, "p10" for 10. Each device becomes a mount with source
// "/" and target "/m", which tests may overwrite.
FakeManager::Process Holder(int pid, bool in_init, std::vector<std::string> files,
                            std::vector<std::string> devices = {}) {
  FakeManager::Process p;
  p.record.pid = pid;
  p.record.comm = "p" + std::to_string(pid);
  p.record.in_init_mount_ns = in_init;
  for (const auto& f : files) p.record.open_files.emplace_back(f);
  for (const auto& d : devices) p.record.mounts.push_back({base::FilePath("/"), base::FilePath("/m"), d});
  return p;
}

// What one complete run left behind. A pass sleeps only after it has found and signalled targets,
// so sleeps equals the number of such passes, while lists also counts the listings that found
// nothing.
struct KillRun {
  std::vector<std::pair<int, int>> signals;
  int sleeps = 0;
  int lists = 0;
  std::string log;
};

// Takes the processes by value, so a caller can change its own copy and run again.
KillRun KillPasses(bool session, bool shutdown, bool files, bool mounts,
               std::vector<FakeManager::Process> processes) {
  KillRun run;
  auto manager = std::make_unique<FakeManager>(std::move(processes));
  manager->signals = &run.signals;
  // The killer takes ownership of the manager, so this plain pointer is kept to read the listing
  // count. It stays valid until killer is destroyed at the end of the function; run is declared
  // earlier and so outlives the manager that writes to run.signals.
  FakeManager* fake = manager.get();
  init::HolderKiller killer(session, shutdown, std::move(manager),
                            [&](base::TimeDelta d) {
                              EXPECT_EQ(d.InMilliseconds(), 100);
                              ++run.sleeps;
                            });
  run.log = CaptureStderr([&] { killer.RunKillPasses(files, mounts); });
  run.lists = fake->lists;
  return run;
}

// The expected signals when one process ends on its first SIGTERM.
std::vector<std::pair<int, int>> Term(int pid) { return {{pid, SIGTERM}}; }

// Each row runs on its own set of processes and states the exact signals in order. The rows mix
// holders that must be hit with near misses: pid 46 has "/data" in mid-path, pid 47 has 39 hex
// digits instead of 40, and pid 21 has a matching device but lives in init's namespace.
TEST(HolderKiller, Targets) {
  // The real pid is needed, since the killer compares against getpid().
  const int self = getpid();
  // Mixed case, because the path patterns accept both a-f and A-F.
  const std::string kHex = "0123456789abcdefABCDEF0123456789abcdef01";  // 40 digits
  FakeManager::Process stubborn = Holder(14, true, {"/data/x"});
  stubborn.ignores_term = true;
  const struct Case {
    const char* name;
    bool session, shutdown, files, mounts;
    std::vector<FakeManager::Process> processes;
    std::vector<std::pair<int, int>> signals;
    // Passes that sent signals, counted by their sleeps: 0 when there is no target, 11 for ten
    // SIGTERM passes and one SIGKILL pass.
    int passes;
  } cases[] = {
      {"session file", true, false, true, false,
       {Holder(10, true, {"/home/ulmet/user/x"}), Holder(11, true, {"/var/log/x", "/tmp/y"})},
       Term(10), 1},
      {"every session path, anchored at the start", true, false, true, false,
       {Holder(40, true, {"/data/x"}), Holder(41, true, {"/home/.shadow/" + kHex + "/mount/f"}),
        Holder(42, true, {"/home/ulmet/u-" + kHex + "/f"}), Holder(43, true, {"/home/root/" + kHex}),
        Holder(44, true, {"/home/user/" + kHex + "/f"}), Holder(45, true, {"/run/daemon-store/x"}),
        Holder(46, true, {"/srv/data/x"}), Holder(47, true, {"/home/user/" + kHex.substr(1)}),
        Holder(48, true, {"/home/.shadow/" + kHex + "/vault"})},
       {{40, SIGTERM}, {41, SIGTERM}, {42, SIGTERM}, {43, SIGTERM}, {44, SIGTERM}, {45, SIGTERM}},
       1},
      {"shutdown prefix without separator", false, true, true, false,
       {Holder(12, true, {"/variable"}), Holder(13, true, {"/homework"}),
        Holder(15, true, {"/data/x"}), Holder(16, true, {"/mnt/stateful_partition/x"}),
        Holder(17, true, {"/mnt/other"})},
       {{12, SIGTERM}, {13, SIGTERM}, {16, SIGTERM}}, 1},
      {"files not asked for", true, true, false, true, {Holder(10, false, {"/data/x"})}, {}, 0},
      {"session device outside init's namespace", true, false, false, true,
       {Holder(20, false, {}, {"/dev/mapper/dmcrypt-t"}), Holder(21, true, {}, {"/dev/mapper/dmcrypt-t"}),
        Holder(22, false, {}, {"/dev/sda1"}), Holder(23, false, {}, {"x/dev/mapper/dmcrypt-t"})},
       {{20, SIGTERM}, {23, SIGTERM}}, 1},
      {"shutdown devices", false, true, false, true,
       {Holder(22, false, {}, {"/dev/sda1"}), Holder(23, false, {}, {"/dev/nvme0n1p1"}),
        Holder(24, false, {}, {"/dev/mapper/dmcrypt-t"}), Holder(25, true, {}, {"/dev/sda1"}),
        Holder(26, false, {}, {"/dev/mapper/encstateful"}), Holder(27, false, {}, {"/dev/mmcblk0p1"}),
        Holder(28, false, {}, {"/dev/sda2", "/dev/mmcblk0p2"})},
       {{22, SIGTERM}, {23, SIGTERM}, {26, SIGTERM}, {27, SIGTERM}}, 1},
      {"no pattern: every holder", false, false, true, true,
       {Holder(30, true, {"/anything"}), Holder(31, true, {}), Holder(32, false, {}, {"tmpfs"}),
        Holder(33, true, {}, {"tmpfs"})},
       {{30, SIGTERM}, {32, SIGTERM}}, 1},
      {"never itself", false, false, true, false, {Holder(self, true, {"/dev/pts/0"})}, {}, 0},
      {"init refused", true, true, true, true,
       {Holder(1, false, {"/data/x"}, {"/dev/sda1"})}, {}, 0},
      {"KILL after ten TERM passes", true, false, true, false, {stubborn},
       {{14, SIGTERM}, {14, SIGTERM}, {14, SIGTERM}, {14, SIGTERM}, {14, SIGTERM},
        {14, SIGTERM}, {14, SIGTERM}, {14, SIGTERM}, {14, SIGTERM}, {14, SIGTERM},
        {14, SIGKILL}},
       11},
  };
  for (const Case& c : cases) {
    const KillRun run = KillPasses(c.session, c.shutdown, c.files, c.mounts, c.processes);
    EXPECT_EQ(run.signals, c.signals) << c.name;
    EXPECT_EQ(run.sleeps, c.passes) << c.name;
    // No process in the table is unkillable, so the final listing must come up empty.
    EXPECT_THAT(run.log, Not(HasSubstr("Processes still active"))) << c.name;
  }
}

// The stubborn process keeps the passes going while init also matches. There are ten listings with
// SIGTERM, two with SIGKILL of which the second finds no target, and a final one, so 13 in all,
// and init must be refused in each.
TEST(HolderKiller, InitIsRefusedInEveryPass) {
  FakeManager::Process stubborn = Holder(14, true, {"/data/x"});
  stubborn.ignores_term = true;
  const KillRun run = KillPasses(true, false, true, false, {Holder(1, true, {"/data/y"}), stubborn});
  // Ten SIGTERM and one SIGKILL, all for pid 14; a signal to init would raise the count.
  EXPECT_EQ(run.signals.size(), 11u);
  int refusals = 0;
  // Counts the occurrences; searching from at + 1 keeps find from returning the same one again.
  for (size_t at = run.log.find("Cowardly refusing to kill init"); at != std::string::npos;
       at = run.log.find("Cowardly refusing to kill init", at + 1)) {
    ++refusals;
  }
  EXPECT_EQ(refusals, run.lists);
  EXPECT_GE(run.lists, 12);
}

// One process that outlives both rounds, with matching and non-matching files and mounts, shows
// exactly what is logged at each stage.
TEST(HolderKiller, LogsTargetsAndSurvivors) {
  FakeManager::Process survivor =
      Holder(40, false, {"/home/ulmet/user/x", "/tmp/other", "/data/y"},
             {"/dev/mapper/dmcrypt-t", "/dev/sdb1", "/dev/mapper/dmcrypt-u"});
  survivor.record.comm = "stuck";
  // Only the first mount gets its own paths; the third keeps "/" and "/m" from Holder, as the
  // expected text shows.
  survivor.record.mounts[0].source = base::FilePath("/u");
  survivor.record.mounts[0].target = base::FilePath("/home/chronos/user");
  survivor.unkillable = true;
  const KillRun run = KillPasses(true, false, true, true, {survivor});
  // Ten passes for each of the two signals, none cut short because the target stays.
  EXPECT_EQ(run.sleeps, 20);
  EXPECT_EQ(run.signals.size(), 20u);
  // Mounts come before files, each group under a single heading and in the record's order. The
  // leading "INFO: " is left out because the checks below add it after the line that precedes the
  // block.
  const std::string target =
      "Process: 40; Comm: stuck\n"
      "INFO: Matching process Mounts: (Source, Target, Device)\n"
      "INFO: >> /u /home/chronos/user /dev/mapper/dmcrypt-t\n"
      "INFO: >> / /m /dev/mapper/dmcrypt-u\n"
      "INFO: Matching open files: (Path)\n"
      "INFO: >> /home/ulmet/user/x\n"
      "INFO: >> /data/y\n";
  // Joining both texts in one substring also proves that the target is logged directly after the
  // heading line.
  EXPECT_THAT(run.log, HasSubstr("INFO: Sending SIGTERM\nINFO: " + target));
  EXPECT_THAT(run.log, HasSubstr("INFO: Sending SIGKILL\nINFO: " + target));
  EXPECT_THAT(run.log, HasSubstr("INFO: Processes still active:\nINFO: " + target));
  EXPECT_THAT(run.log, Not(HasSubstr("/dev/sdb1")));
  EXPECT_THAT(run.log, Not(HasSubstr("/tmp/other")));

  // Inside init's namespace no mounts are listed.
  survivor.record.in_init_mount_ns = true;
  // The process is still a target through its open files, so its block is logged, but without the
  // mount section.
  const KillRun inside = KillPasses(true, false, true, true, {survivor});
  EXPECT_THAT(inside.log, Not(HasSubstr("Matching process Mounts")));
  EXPECT_THAT(inside.log, HasSubstr("Matching open files: (Path)"));
}

}  // namespace
