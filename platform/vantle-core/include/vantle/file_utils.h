// Whole-file writes.
#ifndef VANTLE_FILE_UTILS_H_
#define VANTLE_FILE_UTILS_H_

#include <string>

#include "base/files.h"

namespace vantle {

// Creates or truncates the file and writes all of data; errno tells why it failed.
bool WriteStringToFile(const base::FilePath& path, const std::string& data);

}  // namespace vantle

#endif  // VANTLE_FILE_UTILS_H_
