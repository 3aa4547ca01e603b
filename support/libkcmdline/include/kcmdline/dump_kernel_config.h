// The kernel command line of a signed kernel partition image as text.
#ifndef KCMDLINE_DUMP_KERNEL_CONFIG_H_
#define KCMDLINE_DUMP_KERNEL_CONFIG_H_

#include <optional>
#include <string>

#include "base/files.h"

namespace vantle {

// Returns the whole command-line block of the image (KCMDLINE_CONFIG_SIZE bytes, the NUL bytes
// after the command line included), using the preamble's body load address. Like
// FindKernelConfig it ends the process on any failure, so the result always holds a value.
__attribute__((visibility("default"))) std::optional<std::string> DumpKernelConfig(
    const base::FilePath& image);

}  // namespace vantle

#endif  // KCMDLINE_DUMP_KERNEL_CONFIG_H_
