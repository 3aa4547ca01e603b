#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "captured_streams.h"
#include "device.h"
#include "hid_protocol.h"
#include "padforge.h"
#include "sim_clock.h"
#include "sim_controller.h"
#include "test_support/temp_dir.h"
#include "transcript.h"

namespace lumetra::testing {

using touch::testing::CapturedStreams;
using touch::testing::RunResult;

// A simulated controller of one IC type and a clock sharing one transcript, with the device record
// open on the simulated node, and a scratch directory.
class PadforgeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Replaces the controller by one of this IC type and opens it.
  void make(int ic_type);

  // The transcript as short lines: "w 6:37=44" (system write, value in hex), "r 6:39" (system read
  // request), "uw 0:130=02" and "ur 0:179" (user bank), "burst 256" (burst data sent),
  // "bget 256" (burst data received), "sleep 10" (ms), "usleep 100", "rawinfo", "rdescsize", "rdesc".
  // Register replies are left out.
  std::vector<std::string> script() const;
  // The feature reports only, as hex: "S 42 25 06 44", "G 42 25 06 5A"; burst data as "S 41 +256".
  std::vector<std::string> wire() const;
  // Runs the program on the simulated controller with these words after the program name.
  RunResult runTool(const std::vector<std::string>& args, int passLimit = 0);
  // Writes bytes or text to a file in the test's scratch directory and returns its path.
  std::string file(const std::string& name, const std::string& content);
  std::string out() { return streams.out_text(); }
  std::string err() { return streams.err_text(); }

  touch::testing::Transcript transcript;
  touch::testing::SimClock clock{&transcript};
  std::unique_ptr<SimController> sim;
  CapturedStreams streams;
  std::unique_ptr<HidDevice> dev;
  ::test_support::TempDir scratch{"padforge-test"};
  std::string dir = scratch.path();
};

// The register accessor of this IC type (0x239, 0x274; anything else 0x255).
std::unique_ptr<RegisterAccessor> accessorFor(int ic, HidDevice& dev);
// Bytes 0, 1, 2, ... (mod 251) of the given length.
std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed = 0);
// Whether needle occurs in haystack as a contiguous run.
bool containsRun(const std::vector<std::string>& haystack, const std::vector<std::string>& needle);

}  // namespace lumetra::testing
