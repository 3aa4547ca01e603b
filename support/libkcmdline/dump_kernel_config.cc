/*
 * Copies the block by its fixed size rather than as a C string, then frees the malloc'd original.
 */
#include "kcmdline/dump_kernel_config.h"

#include <cstdint>
#include <cstdlib>

#include "kcmdline/kcmdline.h"

namespace vantle {

std::optional<std::string> DumpKernelConfig(const base::FilePath& image) {
  char* block = FindKernelConfig(image.value().c_str(), UINT64_MAX);
  std::string config(block, KCMDLINE_CONFIG_SIZE);
  free(block);
  return config;
}

}  // namespace vantle
