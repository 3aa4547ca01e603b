#pragma once
// What a tool did to a simulated device and clock, in the order it happened, so that tests can check
// the exact bytes sent and where the waits fall between them.

#include <cstdint>
#include <string>
#include <vector>

namespace touch::testing {

struct Event {
  enum class Kind {
    kOpen,
    kClose,
    kWrite,
    kRead,
    kSetFeature,
    kGetFeature,
    kRawInfo,
    kReportDescriptorSize,
    kReportDescriptor,
    kSleep,
    kSleepUs,
    kBusyWait,
    kI2cWrite,
    kI2cRead,
    kAttrWrite
  };
  Kind kind;
  // kWrite, kSetFeature, kI2cWrite, kAttrWrite: the bytes sent; kGetFeature, kReportDescriptor,
  // kI2cRead: the reply
  std::vector<std::uint8_t> bytes;
  unsigned ms = 0;          // kSleep, kBusyWait
  std::string path;         // kOpen, kAttrWrite
  unsigned us = 0;          // kSleepUs
  std::uint16_t addr = 0;   // kI2cWrite, kI2cRead: the 7-bit address of the message
  int flags = 0;            // kOpen: the flags the node or file was opened with
};

using Transcript = std::vector<Event>;

}  // namespace touch::testing
