/*
 * Cuts the release at its dashes and compares the first piece with 5.10 number by number, so
 * 5.9.16 is unsupported and 5.10.0 is supported.
 */
#include "kernel_gate.h"

#include <string>
#include <vector>

#include "base/strings.h"
#include "base/version.h"

namespace bpfpinner {

KernelGate CheckKernelRelease(std::string_view release) {
  const std::vector<std::string> parts =
      base::SplitString(release, "-", base::TRIM_WHITESPACE, base::SPLIT_WANT_NONEMPTY);
  // A release without pieces, such as "-", becomes an empty version, which is invalid.
  const base::Version version(parts.empty() ? std::string() : parts.front());
  if (!version.IsValid()) return KernelGate::kUnreadable;
  return version < base::Version("5.10") ? KernelGate::kUnsupported : KernelGate::kSupported;
}

}  // namespace bpfpinner
