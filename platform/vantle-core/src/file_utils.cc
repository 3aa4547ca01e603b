/*
 * Forwards whole-file writes to base::WriteFile and returns its result unchanged.
 */
#include "vantle/file_utils.h"

namespace vantle {

bool WriteStringToFile(const base::FilePath& path, const std::string& data) {
  return base::WriteFile(path, data);
}

}  // namespace vantle
