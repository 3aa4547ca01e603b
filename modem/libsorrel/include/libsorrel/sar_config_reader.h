// Finds the SAR configuration file of one radio in the model configuration and reads its
// top-level JSON dictionary.
#ifndef LIBSORREL_SAR_CONFIG_READER_H_
#define LIBSORREL_SAR_CONFIG_READER_H_

#include <optional>
#include <string>

#include "base/files.h"
#include "base/values.h"
#include "tavr_config/tavr_config.h"

#define LIBSORREL_EXPORT __attribute__((visibility("default")))

namespace libsorrel {

class LIBSORREL_EXPORT SarConfigReader {
 public:
  // Reads whole files for the reader.
  class LIBSORREL_EXPORT Delegate {
   public:
    virtual ~Delegate();
    // The whole file, or no value when it cannot be read.
    virtual std::optional<std::string> ReadFileToString(const base::FilePath& path) = 0;
  };

  // The model-configuration property that holds a configuration file's path.
  static const char kSystemPathProperty[];

  // `config` and `delegate` are not owned and must outlive the reader.
  SarConfigReader(vantle::TavrConfigInterface* config, std::string name, Delegate* delegate);
  ~SarConfigReader();

  // The name names a cellular radio ("cellular" or "lte" in it) or a Wi-Fi one ("wifi").
  bool isCellular() const;
  bool isWifi() const;

  // The top-level dictionary of the radio's configuration file; no value (and an error logged)
  // when no file is configured for it, or it cannot be read or parsed.
  std::optional<base::Value::Dict> GetSarConfigDict() const;

 private:
  vantle::TavrConfigInterface* config_;
  std::string name_;
  Delegate* delegate_;
};

// Reads files with the base library.
class LIBSORREL_EXPORT SarConfigReaderDelegateImpl : public SarConfigReader::Delegate {
 public:
  ~SarConfigReaderDelegateImpl() override;
  std::optional<std::string> ReadFileToString(const base::FilePath& path) override;
};

}  // namespace libsorrel

#endif  // LIBSORREL_SAR_CONFIG_READER_H_
