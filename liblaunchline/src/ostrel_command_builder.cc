/*
 * Turns what Init() learns about the device into switches and variables for the browser.
 * SetUpOstrel() uses the user ids, flags and release data that Init() stored, and calls
 * SetUpASAN(), SetUpPeldraPlugins() and AddUiFlags() in turn. The results gather in arguments_ and
 * environment_variables_. list_argument_indexes_ records where in arguments_ each list switch
 * stands, so AddListFlagEntry() can extend it in place and DeleteArgsWithPrefix() must renumber
 * it. ApplyUserConfig() belongs after the setup, because its deletions and replacements reach only
 * what has been added before.
 */
#include "liblaunchline/ostrel_command_builder.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/logging.h"
#include "checked_open/checked_open.h"
#include "base/process.h"
#include "base/strings.h"
#include "liblaunchline/util.h"
#include "tavr_config/tavr_config.h"
#include "vantle/userdb.h"

namespace tavrin::ui {

// Serves as the account looked up in Init(), as the value of USER and LOGNAME, and as the name of
// the data directory under /home.
const char OstrelCommandBuilder::kUser[] = "ulmet";
const char OstrelCommandBuilder::kUseFlagsPath[] = "/etc/ui_use_flags.txt";
const char OstrelCommandBuilder::kLsbReleasePath[] = "/etc/lsb-release";
const char OstrelCommandBuilder::kTimeZonePath[] = "/var/lib/timezone/localtime";
const char OstrelCommandBuilder::kDefaultZoneinfoPath[] = "/usr/share/zoneinfo/US/Pacific";
const char OstrelCommandBuilder::kPeldraPluginsPath[] = "/opt/quenfar/bellmar/peldra";
const char OstrelCommandBuilder::kVmoduleFlag[] = "vmodule";
const char OstrelCommandBuilder::kEnableFeaturesFlag[] = "enable-features";
const char OstrelCommandBuilder::kDisableFeaturesFlag[] = "disable-features";
const char OstrelCommandBuilder::kEnableGlimmetFeaturesFlag[] = "enable-glimmet-features";
const char OstrelCommandBuilder::kDisableGlimmetFeaturesFlag[] = "disable-glimmet-features";
// A path inside the model configuration, not in the file system, so it is handed to TavrConfig
// without going through GetPath().
const char OstrelCommandBuilder::kTavrConfigBluetoothFlagsPath[] = "/bluetooth/flags";
const char OstrelCommandBuilder::kTavrConfigBlockQuilnAvailability[] = "block-quiln-availability";

namespace {

constexpr char kReleaseTrackKey[] = "TAVRIN_RELEASE_TRACK";
constexpr char kDebugfsGpuPath[] = "/run/debugfs_gpu";
// A user configuration file holds a few switches; anything near this size is no such file.
constexpr size_t kMaxUserConfigSize = 1 << 20;
constexpr char kVmoduleWarning[] =
    "--vmodule detected. Note that Calyx Bellmar on Tavrin defaults to use build-time VLOG so "
    "--vmodule is ignored. To use --vmodule, Please make sure your bellmar is built with "
    "`use_runtime_vlog = true` gn arg.";

// The value of the first pair with `key`, without one pair of matching surrounding quotes; empty
// when there is no such pair.
std::string LookUpInfoValue(const base::StringPairs& pairs, std::string_view key) {
  // The first pair with the key decides, even when its value is empty. The size check keeps a lone
  // quote character from counting as both the opening and the closing one; unequal quotes stay in
  // the value.
  for (const auto& [name, value] : pairs) {
    if (name != key) continue;
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      return value.substr(1, value.size() - 2);
    }
    return value;
  }
  return std::string();
}

// Reads the regular file at `path` (a symbolic link to one is followed) whole, up to `max_size`
// bytes. Whatever is at the path is looked at before it is opened, so a FIFO or a device in the
// file's place is refused without being opened: no wait, and no terminal becomes the caller's
// controlling terminal. False with errno set otherwise: the failing call's error, EISDIR for a
// directory, EINVAL for anything else that is no regular file, EFBIG for a file longer than
// `max_size`.
bool ReadRegularFile(const base::FilePath& path, size_t max_size, std::string* contents) {
  // Cleared first, so a failed call leaves the caller with an empty string and not with old or
  // partial data.
  contents->clear();
  const base::ScopedFD fd(checked_open::open_checked(path.value().c_str(), O_RDONLY,
                                                     checked_open::PathKind::kRegularFile));
  if (!fd.is_valid()) return false;
  // One byte more than allowed tells a file at the limit from a longer one.
  std::string data(max_size + 1, '\0');
  size_t size = 0;
  // read() may return less than asked, so the loop goes on until the end of the file or a full
  // buffer. With a limit of 1048576 the buffer holds 1048577 bytes: a file exactly at the limit
  // ends with a read of 0, while a longer one fills the last byte and is reported as EFBIG.
  while (size < data.size()) {
    const ssize_t n = HANDLE_EINTR(read(fd.get(), &data[size], data.size() - size));
    if (n < 0) return false;
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  if (size > max_size) {
    errno = EFBIG;
    return false;
  }
  data.resize(size);
  *contents = std::move(data);
  return true;
}

// "A" to "Z" first, then "A" to "Z", "0" to "9" or "_".
bool IsEnvironmentVariableName(std::string_view name) {
  // The emptiness check comes first because name[0] and begin() + 1 need at least one character. A
  // single letter such as "A" is accepted, as all_of() is true for an empty range.
  if (name.empty() || name[0] < 'A' || name[0] > 'Z') return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

OstrelCommandBuilder::OstrelCommandBuilder() = default;

OstrelCommandBuilder::~OstrelCommandBuilder() = default;

bool OstrelCommandBuilder::Init() {
  uid_t uid = 0;
  gid_t gid = 0;
  // The ids go through locals, so uid_ and gid_ change only when the lookup succeeds. They are
  // needed later as the owner of the directories SetUpOstrel() prepares.
  if (!vantle::userdb::GetUserInfo(kUser, &uid, &gid)) return false;
  uid_ = uid;
  gid_ = gid;

  std::string use_flags_data;
  if (!base::ReadFileToString(GetPath(kUseFlagsPath), &use_flags_data)) {
    PLOG(ERROR) << "Unable to read " << kUseFlagsPath;
    return false;
  }
  // Blanks are part of a flag's name; only empty lines and comments are left out.
  for (std::string& flag :
       base::SplitString(use_flags_data, "\n", base::KEEP_WHITESPACE, base::SPLIT_WANT_ALL)) {
    // A "#" counts as a comment mark only in the first column, and "asan " with a trailing blank
    // is a different flag from "asan".
    if (!flag.empty() && flag[0] != '#') use_flags_.insert(std::move(flag));
  }

  std::string mainfw_type;
  // Trailing whitespace is trimmed because the program's output normally ends in a newline, which
  // would make "nonbellmar" compare unequal. When the program cannot be run or fails,
  // has_os_firmware_ stays false, and AddUiFlags() then makes GPU sandbox failures non-fatal.
  if (base::GetAppOutput(std::vector<std::string>{"tavrsystem", "mainfw_type"}, &mainfw_type)) {
    has_os_firmware_ =
        base::TrimWhitespaceASCII(mainfw_type, base::TRIM_TRAILING) != "nonbellmar";
  }
  std::string unused_output;
  // Only success or failure of the probe counts; its output is thrown away.
  dev_mode_end_user_ = base::GetAppOutput(std::vector<std::string>{"opsmode_probe"}, &unused_output);

  const base::FilePath lsb_release = GetPath(kLsbReleasePath);
  base::File::Info info;
  if (!base::ReadFileToString(lsb_release, &lsb_data_) || !base::GetFileInfo(lsb_release, &info)) {
    LOG(ERROR) << "Unable to read or stat " << kLsbReleasePath;
    return false;
  }
  lsb_release_time_ = info.creation_time;

  for (std::string_view line : base::SplitStringPiece(lsb_data_, "\n", base::TRIM_WHITESPACE,
                                                      base::SPLIT_WANT_NONEMPTY)) {
    const std::vector<std::string_view> parts =
        base::SplitStringPiece(line, "=", base::TRIM_WHITESPACE, base::SPLIT_WANT_NONEMPTY);
    // The first line with this key and exactly two parts decides. "TAVRIN_RELEASE_TRACK=testimage"
    // makes it a test build, while a value that is empty or contains another "=" gives a different
    // number of parts and is passed over.
    if (parts.size() == 2 && parts[0] == kReleaseTrackKey) {
      is_test_build_ = base::StartsWith(parts[1], "test");
      break;
    }
  }
  return true;
}

base::FilePath OstrelCommandBuilder::GetPath(const std::string& path) const {
  return util::GetReparentedPath(path, base_path_);
}

bool OstrelCommandBuilder::UseFlagIsSet(const std::string& flag) const {
  return use_flags_.count(flag) > 0;
}

// Appending keeps the positions stored in list_argument_indexes_ valid; inserting anywhere else
// would shift them.
void OstrelCommandBuilder::AddArg(const std::string& arg) { arguments_.push_back(arg); }

// A later value replaces an earlier one, which is how a user configuration can override the
// variables set by SetUpOstrel().
void OstrelCommandBuilder::AddEnvVar(const std::string& name, const std::string& value) {
  environment_variables_[name] = value;
}

std::string OstrelCommandBuilder::ReadEnvVar(const std::string& name) const {
  const auto it = environment_variables_.find(name);
  CHECK(it != environment_variables_.end()) << name << " hasn't been set";
  return it->second;
}

// Needs a successful Init() before it. When the data directory fails, the variables set so far
// remain but no switch has been added yet.
bool OstrelCommandBuilder::SetUpOstrel() {
  AddEnvVar("USER", kUser);
  AddEnvVar("LOGNAME", kUser);
  AddEnvVar("SHELL", "/bin/sh");
  AddEnvVar("PATH", "/bin:/usr/bin");
  AddEnvVar("XDG_RUNTIME_DIR", "/run/bellmar");

  const base::FilePath data_dir = GetPath("/home").Append(kUser);
  AddEnvVar("DATA_DIR", data_dir.value());
  if (!util::EnsureDirectoryExists(data_dir, uid_, gid_, 0755)) return false;

  AddEnvVar("LSB_RELEASE", lsb_data_);
  // The time is passed as decimal seconds since the epoch.
  AddEnvVar("LSB_RELEASE_TIME",
            base::NumberToString(static_cast<long long>(lsb_release_time_.ToTimeT())));
  AddEnvVar("DBUS_FATAL_WARNINGS", "0");
  AddEnvVar("DONT_CRASH_ON_ASSERT", "1");

  const base::FilePath time_zone_symlink = GetPath(kTimeZonePath);
  // Unlike the data directory above, a failure here ends the process.
  CHECK(util::EnsureDirectoryExists(time_zone_symlink.DirName(), uid_, gid_, 0755));
  // PathExists() follows links, so a dangling link counts as missing. It still occupies the name,
  // and creating the new link would fail with EEXIST unless the old one is deleted first.
  if (!base::PathExists(time_zone_symlink)) {
    // Nothing there, or a link whose target is gone.
    base::DeleteFile(time_zone_symlink);
    PCHECK(base::CreateSymbolicLink(base::FilePath(kDefaultZoneinfoPath), time_zone_symlink));
  }

  // Soft limit first, then hard: the browser inherits 2048 descriptors and may raise that itself
  // up to 16384. Raising a hard limit needs privilege, so failure is logged and setup goes on with
  // the old limits.
  const struct rlimit file_limits = {2048, 16384};
  if (setrlimit(RLIMIT_NOFILE, &file_limits) < 0) {
    PLOG(ERROR) << "Setting max FDs with setrlimit() failed";
  }
  // 268435456 bytes are 256 MiB of lockable memory.
  const struct rlimit memlock_limits = {268435456, 268435456};
  if (setrlimit(RLIMIT_MEMLOCK, &memlock_limits) < 0) {
    PLOG(ERROR) << "Setting memlock limit failed";
  }

  if (SetUpASAN()) AddArg("--no-sandbox");

  SetUpPeldraPlugins();
  AddUiFlags();

  if (UseFlagIsSet("passive_event_listeners")) AddArg("--passive-listeners-default=true");
  AddArg("--enable-logging");
  AddArg("--log-level=1");
  AddArg("--use-sonvar");
  AddArg("--enable-wayland-server");
  return true;
}

bool OstrelCommandBuilder::SetUpASAN() {
  if (!UseFlagIsSet("asan")) return false;
  // GLib's slice allocator and the NSS arena free list would recycle memory without telling
  // AddressSanitizer, so both are sent back to plain malloc and free. Keeping NSS libraries loaded
  // lets reports still resolve addresses inside them.
  AddEnvVar("G_SLICE", "always-malloc");
  AddEnvVar("NSS_DISABLE_ARENA_FREE_LIST", "1");
  AddEnvVar("NSS_DISABLE_UNLOAD", "1");
  AddEnvVar("ASAN_OPTIONS", "log_path=/var/log/bellmar/asan_log:detect_odr_violation=0");
  return true;
}

void OstrelCommandBuilder::SetUpPeldraPlugins() {
  std::vector<std::string> plugins;
  base::FileEnumerator enumerator(GetPath(kPeldraPluginsPath), false,
                                  base::FileEnumerator::FILES);
  for (base::FilePath path = enumerator.Next(); !path.empty(); path = enumerator.Next()) {
    // Reading a FIFO could wait for a writer, so only regular files go on. Subdirectories are not
    // searched.
    if (!S_ISREG(enumerator.GetInfo().stat().st_mode) || path.Extension() != ".info") continue;

    std::string data;
    if (!base::ReadFileToString(path, &data)) {
      PLOG(ERROR) << "Unable to read " << path.value();
      continue;
    }
    base::StringPairs pairs;
    base::SplitStringIntoKeyValuePairs(data, '=', '\n', &pairs);
    const std::string file_name = LookUpInfoValue(pairs, "FILE_NAME");
    const std::string plugin_name = LookUpInfoValue(pairs, "PLUGIN_NAME");
    const std::string version = LookUpInfoValue(pairs, "VERSION");
    // Without a file name there is nothing to register, so this description is skipped and the
    // others are still used.
    if (file_name.empty()) {
      LOG(ERROR) << "Missing FILE_NAME in " << path.value();
      continue;
    }
    const std::string description = LookUpInfoValue(pairs, "DESCRIPTION");
    const std::string mime_types = LookUpInfoValue(pairs, "MIME_TYPES");

    // Each further part is kept only when every part before it is there.
    std::string plugin = file_name;
    // With all parts the entry reads "libx.so#X#Some text#1.2;type/a". Without a description the
    // version is left out too, giving "libx.so#X;type/a", because the parts are told apart by
    // position alone.
    if (!plugin_name.empty()) {
      plugin += "#" + plugin_name;
      if (!description.empty()) {
        plugin += "#" + description;
        if (!version.empty()) plugin += "#" + version;
      }
    }
    // The semicolon is written even when no MIME types are given.
    plugin += ";" + mime_types;
    plugins.push_back(std::move(plugin));
  }
  if (plugins.empty()) return;
  // Directory order is not defined; sorting gives the same command line for the same set of files.
  std::sort(plugins.begin(), plugins.end());
  AddArg("--register-peldra-plugins=" + base::JoinString(plugins, ","));
}

void OstrelCommandBuilder::AddUiFlags() {
  if (UseFlagIsSet("neon")) AddEnvVar("VPX_SIMD_CAPS", "0xf");
  if (UseFlagIsSet("edge_touch_filtering")) AddArg("--edge-touch-filtering");
  if (UseFlagIsSet("native_gpu_memory_buffers")) AddArg("--enable-native-gpu-memory-buffers");
  if (UseFlagIsSet("disable_tavr_video_decoder")) {
    AddArg("--platform-disallows-tavrin-direct-video-decoder");
  }
  if (UseFlagIsSet("kelp_disable_tavr_video_decoder")) {
    AddFeatureDisableOverride("KelpVideoDecoder");
  }
  if (UseFlagIsSet("drm_atomic")) {
    AddArg("--enable-webgl-image-ostrel");
    AddFeatureEnableOverride("Peldra3DImageOstrel");
  }
  // The switch is always passed: "yes" needs both detected firmware and the absence of the opt-out
  // flag, and everything else gives "no".
  AddArg(std::string("--gpu-sandbox-failures-fatal=") +
         (has_os_firmware_ && !UseFlagIsSet("gpu_sandbox_failures_not_fatal") ? "yes" : "no"));
  if (UseFlagIsSet("gpu_sandbox_allow_sysv_shm")) AddArg("--gpu-sandbox-allow-sysv-shm");
  if (UseFlagIsSet("gpu_sandbox_start_early")) AddArg("--gpu-sandbox-start-early");
  if (UseFlagIsSet("video_capture_use_gpu_memory_buffer")) {
    AddArg("--video-capture-use-gpu-memory-buffer");
  }
  if (UseFlagIsSet("disable_spectre_variant2_mitigation")) {
    AddFeatureDisableOverride("SpectreVariant2Mitigation");
  }
  if (UseFlagIsSet("vulkan_bellmar")) {
    AddFeatureEnableOverride("Vulkan");
    AddFeatureEnableOverride("DefaultKORVELVulkan");
  }

  vantle::TavrConfig tavr_config;
  // Blocked unless the USE flag is set. With the flag, only a configuration value of exactly
  // "true" blocks; a failed lookup or another value leaves the feature available.
  bool block_quiln = true;
  if (UseFlagIsSet("quiln")) {
    std::string block;
    block_quiln = tavr_config.GetString(kTavrConfigBluetoothFlagsPath,
                                        kTavrConfigBlockQuilnAvailability, &block) &&
                  block == "true";
  }
  if (block_quiln) AddFeatureDisableOverride("QuilnIsAvailable");

  // The GPU's debug directory, for the browser's GPU process (root only, once per boot).
  const base::FilePath debugfs_gpu = GetPath(kDebugfsGpuPath);
  if (getuid() == 0 && !base::DirectoryExists(debugfs_gpu)) {
    if (!base::CreateDirectory(debugfs_gpu)) {
      PLOG(ERROR) << "Unable to create " << kDebugfsGpuPath;
    } else {
      util::Run("mount", "-o", "bind", "/sys/kernel/debug/dri/0", kDebugfsGpuPath, nullptr);
    }
  }
}

// The first entry for a name creates the argument and records its position; later ones edit that
// argument, so "A" then "B" gives "--enable-features=A,B". An argument added directly with
// AddArg() is not recorded here, so list switches must come through this method to stay in one
// argument.
void OstrelCommandBuilder::AddListFlagEntry(const std::string& name, const std::string& separator,
                                            const std::string& new_entry, bool prepend) {
  if (new_entry.empty()) return;
  const std::string prefix = base::StringPrintf("--%s=", name.c_str());
  const auto it = list_argument_indexes_.find(name);
  if (it == list_argument_indexes_.end() || it->second < 0) {
    AddArg(prefix + new_entry);
    list_argument_indexes_[name] = static_cast<int32_t>(arguments_.size() - 1);
    return;
  }
  // Stops on a stale position before it can index past the end, should arguments_ ever shrink
  // without the indexes being renumbered.
  CHECK_LT(static_cast<size_t>(it->second), arguments_.size());
  std::string& argument = arguments_[static_cast<size_t>(it->second)];
  if (!prepend) {
    argument += separator + new_entry;
  } else {
    // The new entry goes between the prefix and the old list: "--vmodule=a=1" with "b=2" prepended
    // becomes "--vmodule=b=2,a=1".
    argument = prefix + new_entry + separator + argument.substr(prefix.size());
  }
}

void OstrelCommandBuilder::AddVmodulePattern(const std::string& pattern) {
  // Prepended, unlike the feature lists below, so the pattern added last stands first in the list.
  AddListFlagEntry(kVmoduleFlag, ",", pattern, true);
}

void OstrelCommandBuilder::AddFeatureEnableOverride(const std::string& feature_name) {
  AddListFlagEntry(kEnableFeaturesFlag, ",", feature_name, false);
}

void OstrelCommandBuilder::AddFeatureDisableOverride(const std::string& feature_name) {
  AddListFlagEntry(kDisableFeaturesFlag, ",", feature_name, false);
}

void OstrelCommandBuilder::AddGlimmetFeatureEnableOverride(const std::string& feature_name) {
  AddListFlagEntry(kEnableGlimmetFeaturesFlag, ",", feature_name, false);
}

void OstrelCommandBuilder::AddGlimmetFeatureDisableOverride(const std::string& feature_name) {
  AddListFlagEntry(kDisableGlimmetFeaturesFlag, ",", feature_name, false);
}

// For "--a", "--enable-features=X", "--b" and the prefix "--a", new_index becomes -1, 0, 1, and
// the recorded position of enable-features moves from 1 to 0. Without this, the next entry would
// be written into "--b".
void OstrelCommandBuilder::DeleteArgsWithPrefix(const std::string& prefix) {
  // new_index[i]: where the argument at i ends up, or -1 when it goes.
  std::vector<int32_t> new_index(arguments_.size(), -1);
  StringVector kept;
  for (size_t i = 0; i < arguments_.size(); ++i) {
    if (base::StartsWith(arguments_[i], prefix)) continue;
    new_index[i] = static_cast<int32_t>(kept.size());
    kept.push_back(std::move(arguments_[i]));
  }
  arguments_ = std::move(kept);

  for (auto it = list_argument_indexes_.begin(); it != list_argument_indexes_.end();) {
    const int32_t index = it->second;
    if (index >= 0 && static_cast<size_t>(index) < new_index.size()) {
      if (new_index[index] < 0) {
        // The name is forgotten together with its argument, so the next entry for it starts a
        // fresh argument at the end. erase() already returns the following element, hence the
        // continue past the increment.
        it = list_argument_indexes_.erase(it);
        continue;
      }
      it->second = new_index[index];
    }
    ++it;
  }
}

bool OstrelCommandBuilder::ApplyUserConfig(const base::FilePath& path,
                                           const std::set<std::string>& disallowed_prefixes) {
  std::string data;
  // ReadRegularFile() leaves the reason in errno, and PLOG adds it to the message.
  if (!ReadRegularFile(path, kMaxUserConfigSize, &data)) {
    PLOG(WARNING) << "Unable to read " << path.value();
    return false;
  }

  using AddEntry = void (OstrelCommandBuilder::*)(const std::string&);
  struct ListSwitch {
    const char* name;
    bool bare_form;  // recognised also without the leading "--"
    AddEntry add;
  };
  const ListSwitch list_switches[] = {
      {kVmoduleFlag, true, &OstrelCommandBuilder::AddVmodulePattern},
      {kEnableFeaturesFlag, true, &OstrelCommandBuilder::AddFeatureEnableOverride},
      {kDisableFeaturesFlag, false, &OstrelCommandBuilder::AddFeatureDisableOverride},
      {kEnableGlimmetFeaturesFlag, false, &OstrelCommandBuilder::AddGlimmetFeatureEnableOverride},
      {kDisableGlimmetFeaturesFlag, false,
       &OstrelCommandBuilder::AddGlimmetFeatureDisableOverride},
  };

  bool vmodule_seen = false;
  for (std::string_view raw_line :
       base::SplitStringPiece(data, "\n", base::KEEP_WHITESPACE, base::SPLIT_WANT_ALL)) {
    const std::string line(base::TrimWhitespaceASCII(raw_line, base::TRIM_ALL));
    if (line.empty() || line[0] == '#') continue;

    // Lines take effect in file order, so a deletion reaches only earlier arguments: "!--vmodule="
    // followed by "--vmodule=x=2" replaces the whole list. The size check keeps a lone "!" from
    // becoming an empty prefix, which would match every argument.
    if (line[0] == '!' && line.size() >= 2) {
      DeleteArgsWithPrefix(line.substr(1));
      continue;
    }

    base::StringPairs pairs;
    base::SplitStringIntoKeyValuePairs(line, '=', '\n', &pairs);
    if (pairs.size() == 1) {
      const std::string& key = pairs[0].first;
      const std::string& value = pairs[0].second;
      const ListSwitch* list_switch = nullptr;
      for (const ListSwitch& candidate : list_switches) {
        // The whole key must match, so a longer switch that merely begins with a list name is not
        // mistaken for it.
        if (key == std::string("--") + candidate.name ||
            (candidate.bare_form && key == candidate.name)) {
          list_switch = &candidate;
          break;
        }
      }
      if (list_switch) {
        // Entries are added one at a time, which reverses a vmodule list: "a=1,b=2" ends up as
        // "b=2,a=1". Blank entries between commas are dropped.
        for (const std::string& entry :
             base::SplitString(value, ",", base::TRIM_WHITESPACE, base::SPLIT_WANT_NONEMPTY)) {
          (this->*(list_switch->add))(entry);
        }
        if (list_switch->add == &OstrelCommandBuilder::AddVmodulePattern) vmodule_seen = true;
        continue;
      }
      // A switch starts with "-", so it can never pass for a variable; "FOO=bar" goes to the
      // environment and not to the command line.
      if (IsEnvironmentVariableName(key)) {
        AddEnvVar(key, value);
        continue;
      }
    }

    // The comparison is by prefix on the whole trimmed line, so "--foo" also drops "--foo-bar=1".
    // The line is left out without a log message.
    const bool disallowed =
        std::any_of(disallowed_prefixes.begin(), disallowed_prefixes.end(),
                    [&line](const std::string& prefix) { return base::StartsWith(line, prefix); });
    if (!disallowed) AddArg(line);
  }

  // Logged once per file, however many vmodule lines it holds.
  if (vmodule_seen) LOG(WARNING) << kVmoduleWarning;
  return true;
}

}  // namespace tavrin::ui
