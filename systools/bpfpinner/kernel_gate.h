// Whether the running kernel can take the eBPF program: a release from 5.10 on.
#ifndef SYSTOOLS_BPFPINNER_KERNEL_GATE_H_
#define SYSTOOLS_BPFPINNER_KERNEL_GATE_H_

#include <string_view>

namespace bpfpinner {

enum class KernelGate { kUnreadable, kUnsupported, kSupported };

// release: as uname() gives it ("6.1.0-58-amd64"); the part before the first "-" is the version.
KernelGate CheckKernelRelease(std::string_view release);

}  // namespace bpfpinner

#endif  // SYSTOOLS_BPFPINNER_KERNEL_GATE_H_
