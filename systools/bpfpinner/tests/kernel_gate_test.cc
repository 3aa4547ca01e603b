/*
 * Runs a table of release strings through the kernel check and compares each result with the
 * expected one.
 */
#include <gtest/gtest.h>

#include "kernel_gate.h"

namespace {

using bpfpinner::KernelGate;

// 5.9.16 and 10.0 would both land on the wrong side of 5.10 if versions were compared as text.
TEST(KernelGate, Releases) {
  const struct {
    const char* release;
    KernelGate gate;
  } cases[] = {
      {"5.4.260-xyz", KernelGate::kUnsupported},
      {"2.6.72", KernelGate::kUnsupported},
      {"5.9.16", KernelGate::kUnsupported},
      {"5.10", KernelGate::kSupported},
      {"5.10.0", KernelGate::kSupported},
      {"6.1.0-58-amd64", KernelGate::kSupported},
      {"10.0", KernelGate::kSupported},
      {" 6.12.1 -rc", KernelGate::kSupported},
      {"", KernelGate::kUnreadable},
      {"-", KernelGate::kUnreadable},
      {"text", KernelGate::kUnreadable},
      {"6.x-amd64", KernelGate::kUnreadable},
  };
  for (const auto& c : cases) {
    // The quotes make an empty release or stray spaces visible in a failure.
    EXPECT_EQ(bpfpinner::CheckKernelRelease(c.release), c.gate) << "'" << c.release << "'";
  }
}

}  // namespace
