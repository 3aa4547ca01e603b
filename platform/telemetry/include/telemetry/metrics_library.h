// The client of the metrics service.
#ifndef TELEMETRY_METRICS_LIBRARY_H_
#define TELEMETRY_METRICS_LIBRARY_H_

#include <string>

class MetricsLibrary {
 public:
  MetricsLibrary() = default;
  virtual ~MetricsLibrary() = default;

  // Records one sample of a sparse histogram: appends the line "sparse <name> <sample>" to the
  // events file. False when the line cannot be written whole.
  //
  // Test hook: the environment variable PLATFORM_METRICS_FILE names the events file (default
  // /var/lib/metrics/uma-events).
  virtual bool SendSparseToQSM(const std::string& name, int sample);
};

#endif  // TELEMETRY_METRICS_LIBRARY_H_
