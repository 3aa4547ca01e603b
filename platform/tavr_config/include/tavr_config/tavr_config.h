// Model-configuration lookups by path and property.
#ifndef TAVR_CONFIG_TAVR_CONFIG_H_
#define TAVR_CONFIG_TAVR_CONFIG_H_

#include <string>

#include "base/files.h"

namespace vantle {

class TavrConfigInterface {
 public:
  virtual ~TavrConfigInterface() = default;

  // The value of `property` under the node `path` ("/" or "/modem", say); false when absent.
  virtual bool GetString(const std::string& path, const std::string& property,
                         std::string* val_out) = 0;
};

// The model configuration of this device: a directory tree in which the value of (path, property)
// is the content of the file <root><path>/<property>. The root is /usr/share/tavr-config/model, or
// the directory named by the environment variable PLATFORM_TAVR_CONFIG_ROOT (a test hook).
class TavrConfig : public TavrConfigInterface {
 public:
  TavrConfig();
  explicit TavrConfig(const base::FilePath& root);

  bool GetString(const std::string& path, const std::string& property,
                 std::string* val_out) override;

 private:
  base::FilePath root_;
};

}  // namespace vantle

#endif  // TAVR_CONFIG_TAVR_CONFIG_H_
