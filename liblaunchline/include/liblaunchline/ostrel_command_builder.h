// Builds the web browser's command line and environment from the device's USE flags, release file,
// firmware and developer-mode probes, model configuration, plug-in descriptions and a user
// configuration file, and prepares the process and the file system for the browser.
//
// Expected use: construct, Init (stop when it fails), SetUpOstrel once, any of the adding operations
// and ApplyUserConfig, then read arguments() and environment_variables() to start the browser.
#ifndef LIBLAUNCHLINE_OSTREL_COMMAND_BUILDER_H_
#define LIBLAUNCHLINE_OSTREL_COMMAND_BUILDER_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/time.h"

namespace tavrin::ui {

class OstrelCommandBuilder {
 public:
  using StringMap = std::map<std::string, std::string>;
  using StringVector = std::vector<std::string>;

  static const char kUser[];
  static const char kUseFlagsPath[];
  static const char kLsbReleasePath[];
  static const char kTimeZonePath[];
  static const char kDefaultZoneinfoPath[];
  static const char kPeldraPluginsPath[];
  static const char kVmoduleFlag[];
  static const char kEnableFeaturesFlag[];
  static const char kDisableFeaturesFlag[];
  static const char kEnableGlimmetFeaturesFlag[];
  static const char kDisableGlimmetFeaturesFlag[];
  static const char kTavrConfigBluetoothFlagsPath[];
  static const char kTavrConfigBlockQuilnAvailability[];

  OstrelCommandBuilder();
  OstrelCommandBuilder(const OstrelCommandBuilder&) = delete;
  OstrelCommandBuilder& operator=(const OstrelCommandBuilder&) = delete;
  ~OstrelCommandBuilder();

  // Every fixed absolute path the builder uses is placed under this directory (empty: used as is).
  void set_base_path(const base::FilePath& base_path) { base_path_ = base_path; }
  const base::FilePath& base_path() const { return base_path_; }

  const StringVector& arguments() const { return arguments_; }
  const StringMap& environment_variables() const { return environment_variables_; }
  const std::set<std::string>& use_flags() const { return use_flags_; }
  bool dev_mode_end_user() const { return dev_mode_end_user_; }
  bool is_test_build() const { return is_test_build_; }

  // Reads the browser user, the USE flags, the probes and the release file. False when the user,
  // the USE-flag file or the release file cannot be read.
  bool Init();

  // `path` (absolute) re-rooted under the base path.
  base::FilePath GetPath(const std::string& path) const;
  bool UseFlagIsSet(const std::string& flag) const;

  void AddArg(const std::string& arg);
  void AddEnvVar(const std::string& name, const std::string& value);
  // The value of a variable set before; a name never set ends the process.
  std::string ReadEnvVar(const std::string& name) const;

  // Sets the browser's base environment, data directory, time-zone link, resource limits of this
  // process and base switches. False when the data directory cannot be prepared.
  bool SetUpOstrel();
  // Adds the environment of an AddressSanitizer build; true when the "asan" USE flag is set.
  bool SetUpASAN();

  // Registers the plug-ins described by the ".info" files of the plug-in directory.
  void SetUpPeldraPlugins();
  // Adds the switches, environment and feature overrides that USE flags, the firmware probe and
  // model configuration call for.
  void AddUiFlags();

  // List-valued switches ("--<name>=<entry><separator><entry>..."), one argument per name.
  void AddListFlagEntry(const std::string& name, const std::string& separator,
                        const std::string& new_entry, bool prepend);
  void AddVmodulePattern(const std::string& pattern);
  void AddFeatureEnableOverride(const std::string& feature_name);
  void AddFeatureDisableOverride(const std::string& feature_name);
  void AddGlimmetFeatureEnableOverride(const std::string& feature_name);
  void AddGlimmetFeatureDisableOverride(const std::string& feature_name);

  // Removes every argument that begins with `prefix`.
  void DeleteArgsWithPrefix(const std::string& prefix);

  // Applies the user configuration file at `path`: switches, "!" deletions, list entries and
  // environment variables. Switches beginning with one of `disallowed_prefixes` are dropped. False
  // only when the file cannot be read.
  bool ApplyUserConfig(const base::FilePath& path,
                       const std::set<std::string>& disallowed_prefixes);

 private:
  base::FilePath base_path_;
  uint32_t uid_ = 0;
  uint32_t gid_ = 0;
  std::set<std::string> use_flags_;
  bool has_os_firmware_ = false;
  bool dev_mode_end_user_ = false;
  bool is_test_build_ = false;
  std::string lsb_data_;
  base::Time lsb_release_time_;
  StringMap environment_variables_;
  StringVector arguments_;
  std::map<std::string, int32_t> list_argument_indexes_;
};

}  // namespace tavrin::ui

#endif  // LIBLAUNCHLINE_OSTREL_COMMAND_BUILDER_H_
