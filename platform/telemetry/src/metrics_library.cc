/*
 * Appends samples as text lines to an events file that is opened and closed within each call, so a
 * changed environment variable takes effect at the next sample.
 */
#include "telemetry/metrics_library.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"

namespace {

constexpr char kDefaultEventsFile[] = "/var/lib/metrics/uma-events";

}  // namespace

bool MetricsLibrary::SendSparseToQSM(const std::string& name, int sample) {
  const char* hook = getenv("PLATFORM_METRICS_FILE");
  const std::string path = hook && *hook ? hook : kDefaultEventsFile;
  base::ScopedFD fd(
      HANDLE_EINTR(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)));
  if (!fd.is_valid()) return false;
  // Name "A.B" with sample 3 becomes "sparse A.B 3" and a newline.
  const std::string line = "sparse " + name + " " + std::to_string(sample) + "\n";
  return base::WriteFileDescriptor(fd.get(), line);
}
