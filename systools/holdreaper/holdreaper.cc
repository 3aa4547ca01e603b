// Kills the processes that keep the session's or the system's storage busy, at session end or
// shutdown.
#include <cstdlib>

#include "base/command_line.h"
#include "base/logging.h"
#include "holder_killer.h"
#include "vantle/flag_helper.h"
#include "vantle/log.h"
#include "standard_streams/standard_streams.h"

int main(int argc, char* argv[]) {
  standard_streams::keep_standard_streams();
  DEFINE_bool(log_to_stderr, false, "Logs to stderr.");
  DEFINE_bool(session, false, "Kill session-related processes");
  DEFINE_bool(shutdown, false, "Kill shutdown-related processes");
  DEFINE_bool(file_holders, false, "Kill processes that keep files open");
  DEFINE_bool(mount_holders, false,
              "Kill processes that keep mounts open in a non-init mount namespace");
  // The FLAGS_ values hold their defaults until this call, so it must come before the first use of
  // one.
  vantle::FlagHelper::Init(argc, argv, "Ostrel OS Process Killer");
  vantle::InitLog(FLAGS_log_to_stderr ? vantle::kLogToStderr
                                      : vantle::kLogToSyslog | vantle::kLogToStderrIfTty);

  // A bare run is refused along with stray positional arguments: with both holder flags false no
  // process could become a target.
  if (argc == 1 || !base::CommandLine::ForCurrentProcess()->GetArgs().empty()) {
    LOG(ERROR) << "holdreaper takes no arguments";
    return EXIT_FAILURE;
  }

  // If neither flag is given the patterns match everything, so every holder of the requested kind
  // is a target except init and this process.
  init::HolderKiller killer(FLAGS_session, FLAGS_shutdown);
  killer.RunKillPasses(FLAGS_file_holders, FLAGS_mount_holders);
  // Survivors are only logged; they do not change the exit status.
  return EXIT_SUCCESS;
}
