// The copy of the result document on the factory USB stick.
#pragma once

#include <sys/mount.h>

#include <string>
#include <string_view>

#include "utils/error.h"

namespace inspection {

struct UsbSaveResult {
  std::string device;     // the stick's partition
  std::string file_name;  // the file written at the top of that partition
};

// How the stick is mounted: read-write, without set-user-ID programs, device nodes or execution.
inline constexpr unsigned long kStickMountFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;

// Mounts the stick's partition with kStickMountFlags at a new temporary directory (left in place), writes
// `result_text` to "prelvik_<model name>_<serial number>.json" there and unmounts it again. A partition
// that is no block device, or that lies on the fixed drive, is refused before anything is mounted; after
// a failed write or unmount the stick is not left mounted (detached when it cannot be unmounted).
Result<UsbSaveResult> save_result_to_usb(std::string_view result_text);

}  // namespace inspection
