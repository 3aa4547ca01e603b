// tv227kr-helper: started by the modem firmware daemon, one action per run.
#include <csignal>
#include <memory>

#include "common-helper/helper_command_line.h"
#include "tv227kr-helper/tv227kr_helper.h"
#include "standard_streams/standard_streams.h"

int main(int argc, char** argv) {
  standard_streams::keep_standard_streams();
  std::signal(SIGPIPE, SIG_IGN);  // a closed output must not end a run midway
  return modem::HelperMain(argc, argv, tv227kr::kDescription, modem::FlagOrder::kStandard,
                           [](modem::HelperPlatform& platform) {
                             return std::make_unique<tv227kr::Tv227krHelper>(platform);
                           });
}
