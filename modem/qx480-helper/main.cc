// qx480-helper: started by the modem firmware daemon, one action per run.
#include <csignal>
#include <memory>

#include "common-helper/helper_command_line.h"
#include "qx480-helper/qx480_helper.h"
#include "tavr_config/tavr_config.h"
#include "standard_streams/standard_streams.h"

int main(int argc, char** argv) {
  standard_streams::keep_standard_streams();
  std::signal(SIGPIPE, SIG_IGN);  // a closed output must not end a run midway
  vantle::TavrConfig config;
  return modem::HelperMain(argc, argv, qx480::kDescription, modem::FlagOrder::kStandard,
                           [&config](modem::HelperPlatform& platform) {
                             return std::make_unique<qx480::Qx480Helper>(platform, config);
                           });
}
