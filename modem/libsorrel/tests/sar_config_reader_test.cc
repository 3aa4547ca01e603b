// libsorrel as an outside caller sees it: linked as a shared library, with a delegate of the
// caller's own.
#include "libsorrel/sar_config_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "tavr_config/fake_tavr_config.h"
#include "test_support/temp_dir.h"

namespace {

using libsorrel::SarConfigReader;
using modem_testing::LogCapture;
using namespace std::string_literals;

// Serves files from a map and records each path asked for, so a test can check which file was
// selected even when reading it fails.
class FakeDelegate : public SarConfigReader::Delegate {
 public:
  std::optional<std::string> ReadFileToString(const base::FilePath& path) override {
    // Recorded before the lookup, so a missing file is listed as well.
    asked.push_back(path.value());
    const auto it = files.find(path.value());
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, std::string> files;
  std::vector<std::string> asked;
};

// One row of the table: the radio's name and the configuration go in, and the path read, the
// outcome and the log line are checked.
struct Case {
  const char* title;
  std::string name;
  std::map<int, std::string> configured;  // index -> system-path
  std::map<std::string, std::string> files;
  std::string wanted;  // the path read; empty: none
  bool found;          // a dictionary comes back
  std::string error;   // the error line; empty: none
};

// gtest prints this title for a failing case instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.title; }

const std::string kDict = R"({"limits": [1, 2]})";

class GetSarConfigDictTest : public ::testing::TestWithParam<Case> {};

// Builds a fresh configuration, delegate and log capture for each row, then makes a single call to
// GetSarConfigDict.
TEST_P(GetSarConfigDictTest, SelectsReadsAndParses) {
  const Case& c = GetParam();
  vantle::FakeTavrConfig config;
  for (const auto& [index, path] : c.configured) {
    config.SetString("/proximity-sensor/ondrel-config/" + std::to_string(index) + "/file",
                     "system-path", path);
  }
  FakeDelegate delegate;
  delegate.files = c.files;
  LogCapture log;
  const SarConfigReader reader(&config, c.name, &delegate);

  const std::optional<base::Value::Dict> dict = reader.GetSarConfigDict();

  EXPECT_EQ(dict.has_value(), c.found);
  if (dict) {
    // Two entries, as in kDict, show that the content of the file came through and not just some
    // dictionary.
    EXPECT_EQ(dict->FindList("limits")->size(), 2u);
  }
  // The whole list is compared, so reading a second file, or any file when none was selected,
  // fails the test.
  EXPECT_EQ(delegate.asked,
            c.wanted.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.wanted});
  // A row without an error text demands an entirely empty log, so skipping unsuitable files must
  // stay silent.
  if (c.error.empty()) {
    EXPECT_EQ(log.Text(), "");
  } else {
    EXPECT_TRUE(log.Has("ERROR", c.error)) << log.Text();
  }
}

// The rows cover selection first and failures after. "Cellular" with a capital counts as neither
// kind of radio and so takes the lowest configured index, 4, although that is a Wi-Fi file.
// "cellular_wifi" passes over indexes 0 and 1, whose names hold only one of the words, and takes
// lte_wifi.json at 2. Indexes 99 and 100 lie on either side of the search limit. The row with a
// zero byte uses string literals with the s suffix, because a plain literal would end at that byte
// and hide the text after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetSarConfigDictTest,
    ::testing::Values(
        Case{"CellularSkipsAWifiFile", "cellular",
             {{0, "/c/sar_wifi.json"}, {3, "/c/sar_cellular.json"}},
             {{"/c/sar_cellular.json", kDict}}, "/c/sar_cellular.json", true, ""},
        Case{"CellularTestsTheBaseNameOnly", "cellular",
             {{0, "/lte/sar_wifi.json"}, {1, "/c/sar_cellular.json"}},
             {{"/c/sar_cellular.json", kDict}}, "/c/sar_cellular.json", true, ""},
        Case{"LteWithADigitIsCellular", "lte1",
             {{1, "/c/wifi.json"}, {2, "/c/lte.json"}}, {{"/c/lte.json", kDict}}, "/c/lte.json",
             true, ""},
        Case{"OnlyTheBaseNameCounts", "wifi",
             {{0, "/wifi/cellular.json"}, {5, "/x/my_wifi.json"}},
             {{"/x/my_wifi.json", kDict}}, "/x/my_wifi.json", true, ""},
        Case{"CapitalCellularTakesTheFirstFile", "Cellular",
             {{4, "/c/sar_wifi.json"}, {7, "/c/sar_cellular.json"}},
             {{"/c/sar_wifi.json", kDict}}, "/c/sar_wifi.json", true, ""},
        Case{"CellularAndWifiNeedBoth", "cellular_wifi",
             {{0, "/c/cellular.json"}, {1, "/c/wifi.json"}, {2, "/c/lte_wifi.json"}},
             {{"/c/lte_wifi.json", kDict}}, "/c/lte_wifi.json", true, ""},
        Case{"IndexNinetyNineIsSearched", "wifi", {{99, "/c/wifi.json"}},
             {{"/c/wifi.json", kDict}}, "/c/wifi.json", true, ""},
        Case{"IndexHundredIsNot", "wifi", {{100, "/c/wifi.json"}}, {}, "", false,
             "Failed to find the config in TavrConfig"},
        Case{"NoMatchingFile", "cellular", {{0, "/c/wifi.json"}}, {}, "", false,
             "Failed to find the config in TavrConfig"},
        Case{"UnreadableFile", "wifi", {{0, "/c/wifi.json"}}, {}, "/c/wifi.json", false,
             "Failed to read config from /c/wifi.json"},
        Case{"ParseError", "wifi", {{0, "/c/wifi.json"}}, {{"/c/wifi.json", "{\"a\": 1,}"}},
             "/c/wifi.json", false, "Failed to parse : {\"a\": 1,}"},
        Case{"ZeroByteAfterTheDocument", "wifi", {{0, "/c/wifi.json"}},
             {{"/c/wifi.json", kDict + "\0{\"b\": 2}"s}}, "/c/wifi.json", false,
             "Failed to parse : "s + kDict + "\0{\"b\": 2}"s},
        Case{"ListAtTheRoot", "wifi", {{0, "/c/wifi.json"}}, {{"/c/wifi.json", "[1, 2]"}},
             "/c/wifi.json", false, "Failed to parse root dictionary from [1, 2]"},
        Case{"StringAtTheRoot", "wifi", {{0, "/c/wifi.json"}}, {{"/c/wifi.json", "\"x\""}},
             "/c/wifi.json", false, "Failed to parse root dictionary from \"x\""},
        Case{"NumberAtTheRoot", "wifi", {{0, "/c/wifi.json"}}, {{"/c/wifi.json", "42"}},
             "/c/wifi.json", false, "Failed to parse root dictionary from 42"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.title); });

// The words are found anywhere in the name but only in lower case, one name can be both kinds, and
// an empty name is neither.
TEST(SarConfigReaderTest, NameTests) {
  struct {
    const char* name;
    bool cellular;
    bool wifi;
  } cases[] = {{"cellular", true, false}, {"lte2", true, false},  {"wifi", false, true},
               {"Cellular", false, false}, {"WIFI", false, false}, {"lte_wifi", true, true},
               {"", false, false}};
  for (const auto& c : cases) {
    // Null pointers will do here because isCellular and isWifi look only at the name.
    const SarConfigReader reader(nullptr, c.name, nullptr);
    EXPECT_EQ(reader.isCellular(), c.cellular) << c.name;
    EXPECT_EQ(reader.isWifi(), c.wifi) << c.name;
  }
  EXPECT_STREQ(SarConfigReader::kSystemPathProperty, "system-path");
}

// Uses the real TavrConfig and the library's own delegate on files in a temporary directory, in
// place of the fakes above.
TEST(SarConfigReaderTest, LibraryDelegateReadsWholeFilesThroughTheModelConfiguration) {
  test_support::TempDir dir("libsorrel");
  const std::string file = dir.file("sar_wifi.json");
  base::WriteFile(base::FilePath(file), R"({"limits": [3, 4]})");
  // The model configuration of the device, as a tree: <root><path>/<property>.
  const std::string node = dir.file("model/proximity-sensor/ondrel-config/2/file");
  std::filesystem::create_directories(node);
  // The property is a file whose content is the path itself, written without a line break.
  base::WriteFile(base::FilePath(node + "/system-path"), file);
  // The variable is set only while the TavrConfig is constructed, so the constructor has to pick
  // up the root; clearing it straight after keeps it from affecting other tests.
  setenv("PLATFORM_TAVR_CONFIG_ROOT", dir.file("model").c_str(), 1);
  vantle::TavrConfig config;
  unsetenv("PLATFORM_TAVR_CONFIG_ROOT");

  libsorrel::SarConfigReaderDelegateImpl delegate;
  SarConfigReader::Delegate* as_delegate = &delegate;
  // The cast needs the class's type information to be visible outside the shared library, which
  // LIBSORREL_EXPORT provides.
  EXPECT_NE(dynamic_cast<libsorrel::SarConfigReaderDelegateImpl*>(as_delegate), nullptr);
  EXPECT_EQ(delegate.ReadFileToString(base::FilePath(file)), R"({"limits": [3, 4]})");
  EXPECT_EQ(delegate.ReadFileToString(base::FilePath(dir.file("missing"))), std::nullopt);

  // Only index 2 is configured in the tree, so the search also has to get past the missing nodes 0
  // and 1.
  const SarConfigReader reader(&config, "wifi", &delegate);
  const std::optional<base::Value::Dict> dict = reader.GetSarConfigDict();
  ASSERT_TRUE(dict.has_value());
  // The second element is 4 only if the file written above was the one parsed.
  EXPECT_EQ((*dict->FindList("limits"))[1].GetInt(), 4);
}

}  // namespace
