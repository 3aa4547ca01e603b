/*
 * Exercises the meta.json parser from outside: a small container is written to a temporary
 * directory, parsed, and judged by return code, error text, printed lines and the records handed
 * out afterwards. The parser, the error text and the log are reached through free functions and so
 * are shared by the tests, which is why teardown closes the first and the last. Lookups work on
 * the most recent parse, so a successful parse has to come before them. Taking a download record
 * uses it up, which makes the order of the take calls part of what is checked.
 */
#include "meta.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container_builder.h"
#include "error.h"
#include "fls3.h"
#include "log.h"

namespace {

class MetaTest : public testing::Test {
 protected:
  // Runs even when an ASSERT ends a test early, so an open container or log does not reach the
  // next test.
  void TearDown() override {
    meta_close();
    log_close();
  }

  // Parses a container holding only the given meta file; the parser's prints are kept.
  int parse(const std::string& meta) {
    // The one-byte psi.bin brings the entry count to 2, a number the first test checks while the
    // container is open.
    const std::string path = make_container(dir_, "c.tar", {{"psi.bin", "p"}, {"meta.json", meta}});
    // Capture surrounds the parse call alone, so printed_ holds nothing from building the
    // container or from later lookups.
    testing::internal::CaptureStdout();
    const int result = meta_parse(path.c_str());
    printed_ = testing::internal::GetCapturedStdout();
    return result;
  }

  TempDir dir_;
  // Replaced by each parse() call; check it before parsing again.
  std::string printed_;
};

// Boot files are found by their names.
const std::vector<MetaBoot> kBoot = {{"PSI_RAM.bin", "PSI", "0x1F"}, {"EBL_loader.bin", "BOOT", "31"}};

TEST_F(MetaTest, StoresTheNineKeysOfNestedRecords) {
  // Numbers are mixed on purpose of coverage: 0x and 0X prefixes, plain decimal and a bare zero.
  // The second record has an empty security pack and a single region.
  const std::vector<MetaDownload> downloads = {
      {"modem.fls", "modem.sec", "Code", {{"modem_a.bin", "0x00100000", "4096"}, {"modem_b.bin", "0X200", "0x10"}}},
      {"custpack.fls", "", "Custom", {{"cust.bin", "0", "20000"}}},
  };
  log_open("stdout");
  log_enable(LOG_META_SAVE);
  ASSERT_EQ(parse(meta_json(kBoot, downloads)), 0) << error_text();
  EXPECT_EQ(fls3_entry_count(), 2) << "the container stays open";
  // Stored numbers are logged as eight hex digits whatever their notation was, so "0X200" appears
  // as 0x00000200. The lines are searched for one by one, so their order is not checked here.
  for (const char* line : {"LOG_META_SAVE: brevant_fls.boot_files.[1].type = BOOT\n",
                           "LOG_META_SAVE: brevant_fls.boot_files.[0].size = 0x0000001F\n",
                           "LOG_META_SAVE: brevant_fls.download_files.[0].sec_pack = modem.sec\n",
                           "LOG_META_SAVE: brevant_fls.download_files.[0].region.[1].addr = 0x00000200\n",
                           "LOG_META_SAVE: brevant_fls.download_files.[1].region.[0].name = cust.bin\n"}) {
    EXPECT_NE(printed_.find(line), std::string::npos) << line;
  }

  BootFile boot;
  ASSERT_EQ(meta_find_boot_file("PSI", &boot), 0);
  EXPECT_STREQ(boot.name, "PSI_RAM.bin");
  EXPECT_STREQ(boot.type, "PSI");
  EXPECT_EQ(boot.size, 31u);
  // Found by its name, whatever its type says.
  ASSERT_EQ(meta_find_boot_file("EBL", &boot), 0);
  EXPECT_STREQ(boot.name, "EBL_loader.bin");
  EXPECT_EQ(boot.size, 31u);
  EXPECT_EQ(meta_find_boot_file("SLB", &boot), 1);
  EXPECT_STREQ(error_text(), "Could not find boot file of type <SLB>\n");

  DownloadFile file;
  // Taking "Code" uses up the first record. The empty type then matches whatever typed record is
  // left, here the "Custom" one, and a third take returns 1.
  ASSERT_EQ(meta_take_download_file("Code", &file), 0);
  EXPECT_STREQ(file.orig_file_name, "modem.fls");
  EXPECT_STREQ(file.sec_pack, "modem.sec");
  EXPECT_STREQ(file.region[0].name, "modem_a.bin");
  EXPECT_EQ(file.region[0].addr, 0x00100000u);
  EXPECT_EQ(file.region[0].used_length, 4096u);
  EXPECT_STREQ(file.region[1].name, "modem_b.bin");
  EXPECT_EQ(file.region[1].addr, 0x200u);
  EXPECT_EQ(file.region[1].used_length, 0x10u);
  // An empty name marks the first region slot after the two that were given.
  EXPECT_STREQ(file.region[2].name, "");
  ASSERT_EQ(meta_take_download_file("", &file), 0);
  EXPECT_STREQ(file.orig_file_name, "custpack.fls");
  EXPECT_EQ(file.region[0].used_length, 20000u);
  EXPECT_EQ(meta_take_download_file("", &file), 1);
}

TEST_F(MetaTest, NumbersAreReadFromTheQuotedText) {
  struct Case {
    std::string line;
    std::uint32_t size;
  };
  // A bare 31 yields 0 because it has no quotes, and "12ab" yields the digits before the first
  // letter. 4294967296 is one more than 32 bits can hold and yields 0, while 0xFFFFFFFF is the
  // largest value kept.
  const std::vector<Case> cases = {
      {"\"size\": \"0x1F\"", 31},   {"\"size\": \"31\"", 31},     {"\"size\": 31", 0},
      {"\"size\": \"0X1f\"", 31},   {"\"size\": \"junk\"", 0},    {"\"size\": \"12ab\"", 12},
      {"\"size\": \"4294967296\"", 0}, {"\"size\": \"0xFFFFFFFF\"", 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string meta = "{\n\"brevant_fls\": {\n\"boot_files\": [\n{\n\"name\": \"psi\",\n" + c.line +
                             "\n}\n]\n}\n}\n";
    // An unreadable number is not a parse error: the junk case also returns 0 and stores a size of
    // 0.
    ASSERT_EQ(parse(meta), 0) << error_text();
    BootFile boot;
    ASSERT_EQ(meta_find_boot_file("psi", &boot), 0);
    EXPECT_EQ(boot.size, c.size);
  }
}

TEST_F(MetaTest, TakesRecordsByTypeInIndexOrderEachOnce) {
  std::vector<MetaDownload> downloads;
  for (const char* type : {"Code", "SLB", "", "Code", "Data"}) {
    // The name is built before the push, so its number equals the record's index: file_0 to
    // file_4, with file_2 the one without a type.
    downloads.push_back({std::string("file_") + std::to_string(downloads.size()), "", type, {}});
  }
  ASSERT_EQ(parse(meta_json(kBoot, downloads)), 0) << error_text();
  // Drains the matching records until a take fails, so the calls below depend on each other: after
  // "Code" has removed 0 and 3, the empty type finds only 1 and 4.
  auto take_all = [](const char* type) {
    std::vector<std::string> names;
    DownloadFile file;
    while (meta_take_download_file(type, &file) == 0) names.push_back(file.orig_file_name);
    return names;
  };
  EXPECT_EQ(take_all("Code"), (std::vector<std::string>{"file_0", "file_3"}));
  EXPECT_EQ(take_all("Cod"), std::vector<std::string>{}) << "types compare exactly";
  // A record without a type is never taken.
  EXPECT_EQ(take_all(""), (std::vector<std::string>{"file_1", "file_4"}));

  // The taken flags start anew with the next meta file.
  ASSERT_EQ(parse(meta_json(kBoot, downloads)), 0);
  EXPECT_EQ(take_all(""), (std::vector<std::string>{"file_0", "file_1", "file_3", "file_4"}));
}

TEST_F(MetaTest, LogsStructureAndStoredValuesOnTheirChannels) {
  log_open("stdout");
  log_enable(LOG_META_PARSE | LOG_META_SAVE);
  const std::string meta =
      "{\r\n  \"brevant_fls\": {\r\n    \"version\": \"2.1\",\r\n    \"empty\": [],\r\n"
      "    \"boot_files\": [\r\n      {\r\n        \"size\": \"0x10\"\r\n      }\r\n    ]\r\n  }\r\n}\r\n";
  ASSERT_EQ(parse(meta), 0) << error_text();
  // The whole output is compared, so one more line on either channel breaks this test. Values are
  // logged as raw text after the colon, with the leading blank and the comma but without the
  // carriage return. "empty" opens and closes on one line and gets no END line.
  EXPECT_EQ(printed_,
            "LOG_META_PARSE: [0] Array member[0] <void>\n"
            "LOG_META_PARSE: [2] Class <brevant_fls>\n"
            "LOG_META_PARSE: [2] String <version>< \"2.1\",>\n"
            "LOG_META_PARSE: [3] Array <empty>< [],>\n"
            "LOG_META_PARSE: [3] Array <boot_files>\n"
            "LOG_META_PARSE: [3] Array member[0] <void>\n"
            "LOG_META_PARSE: [4] String <size>< \"0x10\">\n"
            "LOG_META_SAVE: brevant_fls.boot_files.[0].size = 0x00000010\n"
            "LOG_META_PARSE: [3] Class END \n"
            "LOG_META_PARSE: [2] Array END\n"
            "LOG_META_PARSE: [1] Class END \n"
            "LOG_META_PARSE: [0] Class END \n");
}

TEST_F(MetaTest, InputBeyondItsLimitsIsRefused) {
  const std::string region = "{\n\"name\": \"r\",\n\"addr\": \"0x0\",\n\"used_length\": \"1\"\n},\n";
  std::string nine_regions;
  for (int i = 0; i < 9; ++i) nine_regions += region;
  std::string deep = "{\n";
  for (int i = 0; i < 10; ++i) deep += "\"k" + std::to_string(i) + "\": {\n";
  std::vector<MetaDownload> twenty_one(21, MetaDownload{"f", "", "Code", {}});
  // Two boot files are accepted elsewhere, so three is the first count refused. The deep input
  // opens eleven levels and closes none, yet the depth error is reported and not the missing
  // brackets.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {meta_json({kBoot[0], kBoot[1], kBoot[0]}, {}), "META: Max number of boot files exceeded."},
      {meta_json({}, twenty_one), "META: Max number of download files exceeded."},
      {"{\n\"brevant_fls\": {\n\"download_files\": [\n{\n\"region\": [\n" + nine_regions + "]\n}\n]\n}\n}\n",
       "META: Max number of download regions exceeded."},
      {deep, "META: Max nesting depth exceeded."},
      {"{\n\"" + std::string(128, 'k') + "\": \"v\"\n}\n", "META: Key too long."},
      {"{\n\"k\": \"" + std::string(130, 'v') + "\"\n}\n", "META: Value too long."},
      {"{\n}\n}\n", "META: Unbalanced closing bracket."},
      {"]\n", "META: Unbalanced closing bracket."},
      {"{\n\"brevant_fls\": {\n\"x\": \"y\"\n}\n", "META: Unbalanced brackets at the end."},
      {"{\n" + std::string(5000, ' ') + "\n}\n", "META: Line too long."},
  };
  for (const auto& [meta, error] : cases) {
    SCOPED_TRACE(error);
    EXPECT_EQ(parse(meta), 1);
    EXPECT_STREQ(error_text(), error.c_str());
    EXPECT_EQ(printed_, "FLS3_OPEN_ERROR\n");
    EXPECT_EQ(fls3_entry_count(), 0) << "the container is closed";
  }
  // The longest key and value that fit are kept.
  const std::string longest(127, 'n');
  // The value limit counts the raw text after the colon: one blank, two quotes and 124 letters
  // make 127. The key is counted without its quotes, so 127 letters fit there.
  ASSERT_EQ(parse("{\n\"brevant_fls\": {\n\"boot_files\": [\n{\n\"name\": \"" + longest.substr(0, 124) +
                  "\"\n}\n],\n\"" + longest + "\": \"x\"\n}\n}\n"),
            0)
      << error_text();
  BootFile boot;
  ASSERT_EQ(meta_find_boot_file("nnn", &boot), 0);
  EXPECT_EQ(std::string(boot.name), longest.substr(0, 124));
}

TEST_F(MetaTest, MissingMetaFileFailsAndClosesTheContainer) {
  const std::string path = make_container(dir_, "c.tar", {{"psi.bin", "p"}});
  testing::internal::CaptureStdout();
  EXPECT_EQ(meta_parse(path.c_str()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[fls3_get_error][189] [FLS3 file Unknown Error in [meta.json]]\r\nFLS3_OPEN_ERROR\n");
  EXPECT_EQ(fls3_entry_count(), 0);
  testing::internal::CaptureStdout();
  // The error text outlives the closed container, and this call prints it again under its own
  // prefix.
  EXPECT_EQ(meta_get_error(nullptr, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[meta_get_error][436] [FLS3 file Unknown Error in [meta.json]]\r\n");
}

}  // namespace
