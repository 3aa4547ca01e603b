// An in-memory model configuration for tests.
#ifndef TAVR_CONFIG_FAKE_TAVR_CONFIG_H_
#define TAVR_CONFIG_FAKE_TAVR_CONFIG_H_

#include <map>
#include <string>
#include <utility>

#include "tavr_config/tavr_config.h"

namespace vantle {

// Stands in wherever a TavrConfigInterface is taken, with values set from code, so a test needs no
// directory tree.
class FakeTavrConfig : public TavrConfigInterface {
 public:
  void SetString(const std::string& path, const std::string& property, const std::string& value);

  bool GetString(const std::string& path, const std::string& property,
                 std::string* val_out) override;

 private:
  // Keyed by path and property together, so one property can differ between "/" and "/modem".
  std::map<std::pair<std::string, std::string>, std::string> values_;
};

}  // namespace vantle

#endif  // TAVR_CONFIG_FAKE_TAVR_CONFIG_H_
