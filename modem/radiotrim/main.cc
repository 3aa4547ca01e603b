// radiotrim: sets the modem's transmit power mode through its dynamic power reduction pin.
#include <csignal>
#include <cstdint>

#include "base/logging.h"
#include "radiotrim/radiotrim.h"
#include "vantle/flag_helper.h"
#include "vantle/log.h"
#include "standard_streams/standard_streams.h"

int main(int argc, char** argv) {
  standard_streams::keep_standard_streams();
  std::signal(SIGPIPE, SIG_IGN);  // a closed output must not end a run midway
  DEFINE_int32(gpio, -1, "GPIO number for the modem dynamic power reduction pin");
  DEFINE_bool(low, false, "Reduce transmit power");
  vantle::FlagHelper::Init(argc, argv, "Set cellular transmit power mode");
  vantle::InitLog(vantle::kLogToSyslog | vantle::kLogToStderrIfTty);

  if (FLAGS_gpio < 0) {
    LOG(ERROR) << "Invalid GPIO number: " << FLAGS_gpio;
    return 1;
  }
  return radiotrim::SetTransmitPowerGpio(static_cast<uint32_t>(FLAGS_gpio), !FLAGS_low) ? 0 : 1;
}
