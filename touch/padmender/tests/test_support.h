#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "captured_streams.h"
#include "firmware_image.h"
#include "padmender.h"
#include "sim_clock.h"
#include "sim_controller.h"
#include "test_support/temp_dir.h"
#include "transcript.h"

namespace padmender::testing {

using touch::testing::CapturedStreams;
using touch::testing::RunResult;

// A simulated controller and clock sharing one transcript, in a scratch working directory.
class PadmenderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Puts a controller holding this image in place.
  void install(const ImageLayout& image_layout, std::uint8_t mode_byte = 0x5A);
  // Writes an image file into the working directory and returns its path.
  std::string write_image(const ImageLayout& image_layout, const std::string& name = "fw.bin");
  // Runs the program with these arguments (program name added).
  RunResult run(const std::vector<std::string>& args);
  // Runs mode 32 on "sim-node" with the image file.
  RunResult update(const std::string& image_path) { return run({"32", "sim-node", image_path}); }

  // The transcript as short lines: "w 10F0=0001" (register write), "d 2AF0 00 00 1F 00" (register
  // write with data), "chunk" (data chunk), "r 0012" (register read request), "mode?" and "mode=5A"
  // (feature report 4), "wait 10" (busy wait), "sleep 10", "open <path>", "close".
  std::vector<std::string> script() const;
  // The data chunks sent, in order.
  std::vector<std::vector<std::uint8_t>> chunks() const;
  bool file_exists(const std::string& name) const;
  std::vector<std::uint8_t> read_file(const std::string& name) const;

  touch::testing::Transcript transcript;
  std::unique_ptr<SimController> sim;
  touch::testing::SimClock clock{&transcript};
  ::test_support::TempDir scratch{"padmender-test"};
  std::string dir = scratch.path();

 private:
  std::string old_cwd_;
};

// Whether `needle` occurs in `haystack` as a contiguous run.
bool contains_run(const std::vector<std::string>& haystack, const std::vector<std::string>& needle);

}  // namespace padmender::testing
