// mz905hd-helper: started by the modem firmware daemon, one action per run.
#include <csignal>
#include <memory>

#include "common-helper/helper_command_line.h"
#include "mz905hd-helper/mz905hd_helper.h"
#include "standard_streams/standard_streams.h"

int main(int argc, char** argv) {
  standard_streams::keep_standard_streams();
  std::signal(SIGPIPE, SIG_IGN);  // a closed output must not end a run midway
  return modem::HelperMain(argc, argv, mz905hd::kDescription,
                           modem::FlagOrder::kClearAttachApnLast,
                           [](modem::HelperPlatform& platform) {
                             return std::make_unique<mz905hd::Mz905hdHelper>(platform);
                           });
}
