// The firmware, upgrade, HID-descriptor and parameter files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <numeric>

#include "image_files.h"
#include "test_support.h"

namespace lumetra::testing {
namespace {

using ::testing::HasSubstr;

// Checks how input files become byte images. HID descriptor and parameter text gains a 16-byte
// header in front of its data, while raw firmware and upgrade files are kept byte for byte. The
// tests create a file, pass its path to a reader and compare the result, the image and the
// captured output. Images hold old bytes before a read that must fail, so an empty image
// afterwards shows that the reader cleared it. Expected images are built with fletcher32 and
// imageHeader, so those two are also checked against literal values.
std::string bytesOf(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The lowest address holds the lowest byte: 03 02 01 04 gives 0x04010203. The top byte is cast
// before its shift because it would otherwise be promoted to a signed int, which a value of 0x80
// or more would overflow. Nothing checks the range, so at + 3 must lie inside the image.
std::uint32_t le32(const Image& image, std::size_t at) {
  return image[at] | image[at + 1] << 8 | image[at + 2] << 16 | static_cast<std::uint32_t>(image[at + 3]) << 24;
}

TEST(Fletcher32Test, SumsLittleEndianWordsAndCountsAnOddByteWithAZeroHighByte) {
  struct Case {
    std::vector<std::uint8_t> data;
    std::uint32_t sum;
  };
  // Both halves start at 0xFFFF, and carries are folded back in. For 01 02 03 the words are 0x0201
  // and 0x0003: the low half goes to 0x0201 and then 0x0204, the high half to 0x0201 and then
  // 0x0405, giving 0x04050204. Empty input leaves the start value, and words of 0xFFFF keep a half
  // at 0xFFFF instead of turning it to 0.
  const Case cases[] = {
      {{0x01, 0x02}, 0x02010201},
      {{}, 0xFFFFFFFF},
      {{0x01, 0x02, 0x03}, 0x04050204},
      {{0x03}, 0x00030003},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF},
  };
  for (const auto& c : cases) EXPECT_EQ(fletcher32(c.data.data(), c.data.size()), c.sum) << c.data.size();
}

class FilesTest : public PadforgeTest {
 protected:
  bool readHid(const std::string& text) {
    // Old bytes go in first, so that a failed read has something to clear and a good one something
    // to replace.
    hid = {1, 2, 3};
    return readHidDescriptorFile(file("hid.txt", text).c_str(), hid, streams.out(), streams.err());
  }
  bool readParameters(const std::string& text) {
    parameter = {1, 2, 3};
    return readParameterFile(file("param.txt", text).c_str(), parameter, streams.out(), streams.err());
  }
  Image hid;
  Image parameter;
};

TEST_F(FilesTest, VersionCommentsReadEachNumberAsHexadecimal) {
  struct Case {
    const char* comment;
    std::uint32_t version;
  };
  const Case cases[] = {
      {"# Version: 1.2.3.4", 0x04010203},
      {"  #Version:1.10.0.0 release", 0x00011000},
      {"# Version: 0.0.0.10", 0x10000000},
      {"# Version 1.2.3.4", 0},
      {"Version: 1.2.3.4", 0},  // not a comment: no number, so the read fails below
  };
  for (const auto& c : cases) {
    const bool ok = readHid(std::string(c.comment) + "\n0x05\n");
    if (c.comment[0] == 'V') {
      EXPECT_FALSE(ok);
      continue;
    }
    // This has to stop the test on failure, because a failed read leaves hid empty and le32 would
    // then index past its end.
    ASSERT_TRUE(ok) << c.comment;
    EXPECT_EQ(le32(hid, 8), c.version) << c.comment;
  }
}

TEST_F(FilesTest, HidDescriptorFileBecomesHeaderAndData) {
  // The data lines cover the accepted forms: with or without 0x, after a tab, and with trailing
  // text that is ignored. Blank lines add no byte, and 1C0 keeps only its low byte, C0. The CRC
  // comment agrees with the data: words 0x0105 and 0x00C0 give a low half of 0x01C5 and a high
  // half of 0x02CA.
  ASSERT_TRUE(readHid("# HID descriptor\n"
                      "# Version: 1.2.3.4\n"
                      "# CRC: 0x2ca01c5\n"
                      "0x05\n"
                      "\t01 rest of line\n"
                      "\n"
                      "  \t \n"
                      "1C0\n"));
  const std::uint8_t data[] = {0x05, 0x01, 0xC0};
  const Image header = imageHeader(3, fletcher32(data, 3), 0x04010203);
  Image expected = header;
  expected.insert(expected.end(), data, data + 3);
  EXPECT_EQ(hid, expected);
  EXPECT_EQ(header[0], 3);
  EXPECT_EQ(header[2], 0xFF);
  // The last header byte balances the rest modulo 256. Here the first fifteen add up to 1690,
  // which is 154 modulo 256, so the last one is 102. The 0u start value makes the sum run in
  // unsigned int instead of wrapping per byte.
  EXPECT_EQ(std::accumulate(header.begin(), header.end(), 0u) % 256, 0u);
  EXPECT_EQ(out(), "HID Descriptor file path: " + dir + "/hid.txt\n"
                   "Comment line: # HID descriptor\n"
                   "Comment line: # Version: 1.2.3.4\n"
                   "...Found version (0x4010203).\n"
                   "Comment line: # CRC: 0x2ca01c5\n"
                   "...Found CRC: 0x2ca01c5\n");
}

TEST_F(FilesTest, LengthCommentCountsOnlyWhenItsTwoFormsAgree) {
  std::string data;
  for (int i = 0; i < 32; ++i) data += "0x01\n";
  EXPECT_TRUE(readHid("# Length: 0x20 (32)\n" + data));
  EXPECT_THAT(out(), HasSubstr("...Found length (32)\n"));
  // 0x20 and 20 disagree, so the comment is ignored. The 33 data lines match neither 32 nor 20, so
  // the read would fail if either form were used.
  EXPECT_TRUE(readHid("# Length: 0x20 (20)\n" + data + "0x01\n"));
  EXPECT_EQ(hid.size(), 16u + 33u);
}

TEST_F(FilesTest, ParameterLinesLandAtRowTimes128PlusColumn) {
  // Row 2, column 0x10 lands at 2 * 128 + 16 = 272, and row 7, column 127 at 1023, the last byte
  // of the table. Decimal and hexadecimal fields may be mixed, and spaces around the commas are
  // allowed. A line without commas is skipped, unlike one with commas whose fields are not
  // numbers, which fails the read.
  ASSERT_TRUE(readParameters("# Version: 1.0.0.0\n"
                             "# Number of parameters: 2\n"
                             "2, 0x10, 255   # comment\n"
                             "0,0,0x7F\n"
                             "not a parameter line\n"
                             "7 , 127 , 1\n"
                             "0, 200, 5\n"));
  // The size must hold before the iterators below step 16 bytes in. The table is 1024 bytes long
  // however few cells the text sets.
  ASSERT_EQ(parameter.size(), 16u + 1024u);
  Image data(1024, 0);
  data[272] = 0xFF;
  data[0] = 0x7F;
  data[1023] = 1;
  data[200] = 5;  // a column past 127 runs on into the next row
  EXPECT_EQ(Image(parameter.begin() + 16, parameter.end()), data);
  const std::uint32_t sum = fletcher32(data.data(), data.size());
  EXPECT_EQ(Image(parameter.begin(), parameter.begin() + 16), imageHeader(0x0400, sum, 0x10000));
  // The last header byte makes all sixteen add up to zero.
  const std::uint8_t head[15] = {0x00, 0x04, 0xFF, 0xFF, static_cast<std::uint8_t>(sum),
                                 static_cast<std::uint8_t>(sum >> 8), static_cast<std::uint8_t>(sum >> 16),
                                 static_cast<std::uint8_t>(sum >> 24), 0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF};
  unsigned total = 0;
  for (auto b : head) total += b;
  EXPECT_EQ(parameter[15], static_cast<std::uint8_t>(-total));
  EXPECT_THAT(out(), HasSubstr("Comment line: # Version: 1.0.0.0\n...Found version (0x10000).\n"
                               "Comment line: # Number of parameters: 2\n...Found Parameter number: 2\n"));
}

TEST_F(FilesTest, AnEmptyTextFileGivesAnImageOfNoData) {
  ASSERT_TRUE(readHid(""));
  // With no data the checksum stays at its start value, 0xFFFFFFFF, and the length and version are
  // 0.
  EXPECT_EQ(hid, imageHeader(0, 0xFFFFFFFF, 0));
  ASSERT_TRUE(readParameters(""));
  ASSERT_EQ(parameter.size(), 16u + 1024u);
  EXPECT_EQ(Image(parameter.begin() + 16, parameter.end()), Image(1024, 0));
}

TEST_F(FilesTest, AChecksumCommentMustMatch) {
  Image data(1024, 0);
  data[5] = 9;
  char good[64];
  // The expected checksum covers the full 1024-byte table, zeros included, and not just the cell
  // that the text sets.
  std::snprintf(good, sizeof good, "# Checksum: 0x%x\n", fletcher32(data.data(), data.size()));
  EXPECT_TRUE(readParameters(std::string(good) + "0, 5, 9\n"));
  // The string in good already ends in a newline, so this match also proves that the two messages
  // follow each other directly.
  EXPECT_THAT(out(), HasSubstr(std::string("Comment line: ") + good + "...Found check sum: 0x"));
  // Only the value in the cell differs from the accepted text, so the checksum comment alone
  // causes the refusal.
  EXPECT_FALSE(readParameters(std::string(good) + "0, 5, 8\n"));
  EXPECT_TRUE(parameter.empty());
  EXPECT_THAT(out(), HasSubstr("CRC does not matched.Prepare header failed, please check."));
}

TEST_F(FilesTest, EveryFailingTextReadLeavesItsImageEmpty) {
  const char* kMissing = "(no such file)";
  const char* kDirectory = "(a directory)";
  const char* kDevice = "(a device)";
  struct Case {
    const char* name;
    bool hid;
    std::string text;  // or one of the three kinds of path above
  };
  // With the single byte 01 the checksum is 0x00010001, so the second length case has a correct
  // CRC that must not hide the wrong length. Rows and columns are judged by the cell they reach:
  // both 8, 0 and 7, 128 give 1024, one past the end, while -1, 5 gives -123. The blank-line text
  // holds no data at all, so only the limit on the file size can refuse it.
  const Case cases[] = {
      {"missing HID file", true, kMissing},
      {"missing parameter file", false, kMissing},
      {"HID path is a directory", true, kDirectory},
      {"parameter path is a directory", false, kDirectory},
      {"HID path is a device", true, kDevice},
      {"parameter path is a device", false, kDevice},
      {"length differs", true, "# Length: 0x2 (2)\n0x01\n"},
      {"length differs, a CRC comment after it agrees", true, "# Length: 0x2 (2)\n# CRC: 0x10001\n0x01\n"},
      {"CRC differs", true, "# CRC: 0x1234\n0x01\n"},
      {"data line without a number", true, "0x01\nzz\n"},
      {"row beyond the table", false, "8, 0, 1\n"},
      {"column beyond the table", false, "7, 128, 1\n"},
      {"negative row", false, "-1, 5, 1\n"},
      {"field without a number", false, "a, 1, 2\n"},
      {"missing third field", false, "1, 2,\n"},
      {"text beyond 1 MiB, even of blank lines", true, std::string((1 << 20) + 1, '\n')},
  };
  for (const auto& c : cases) {
    bool ok;
    // One side is a std::string, so these comparisons go by content and not by pointer.
    if (c.text == kMissing || c.text == kDirectory || c.text == kDevice) {
      // A reference to the fixture's own image, so that the check after the branches sees the same
      // object whichever branch ran.
      Image& image = c.hid ? hid : parameter;
      image = {1, 2, 3};
      const std::string path = c.text == kMissing ? dir + "/none.txt" : c.text == kDevice ? "/dev/null" : dir;
      ok = c.hid ? readHidDescriptorFile(path.c_str(), image, streams.out(), streams.err())
                 : readParameterFile(path.c_str(), image, streams.out(), streams.err());
    } else {
      ok = c.hid ? readHid(c.text) : readParameters(c.text);
    }
    EXPECT_FALSE(ok) << c.name;
    EXPECT_TRUE((c.hid ? hid : parameter).empty()) << c.name;
  }
  EXPECT_THAT(err(), HasSubstr("none.txt: No such file or directory\n"));
  EXPECT_THAT(err(), HasSubstr(dir + ": Is a directory\n"));
  EXPECT_THAT(err(), HasSubstr("/dev/null: Invalid argument\n"));
  EXPECT_THAT(out(), HasSubstr("Length does not matched.Prepare header failed, please check."));
  EXPECT_THAT(out(), HasSubstr("File size too large. (1048577 > 1048576)\n"));
}

TEST_F(FilesTest, AFifoIsRefusedWithoutWaitingForAWriter) {
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Image image = {1};
  // Opening a FIFO for reading normally blocks until a writer opens it, so the read runs on its
  // own thread where the wait can be timed. The lambda captures image by reference, so image and
  // the streams are left alone until get() has returned.
  auto read = std::async(std::launch::async, [&] {
    return readParameterFile(fifo.c_str(), image, streams.out(), streams.err());
  });
  if (read.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
    // Let the stuck read go on by writing nothing, so that the test ends.
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) close(writer);
    ADD_FAILURE() << "the read waited for a writer";
  }
  EXPECT_FALSE(read.get());
  EXPECT_TRUE(image.empty());
  EXPECT_EQ(err(), fifo + ": Invalid argument\n");
}

TEST_F(FilesTest, AnHidImageBeyondPage239IsRefused) {
  // Pages 192 to 239 hold 12288 bytes: the 16-byte header and 12272 data bytes.
  std::string lines;
  // Each line is five characters, so the text is about 61 KB, far below the 1 MiB text limit. The
  // refusal below therefore comes from the image size: 16 + 12273 = 12289.
  for (int i = 0; i < 12272; ++i) lines += "0x5A\n";
  EXPECT_TRUE(readHid(lines));
  EXPECT_EQ(hid.size(), 12288u);
  EXPECT_FALSE(readHid(lines + "0x5A\n"));
  EXPECT_TRUE(hid.empty());
  EXPECT_THAT(out(), HasSubstr("HID descriptor too large. (12289 > 12288)\n"));
}

TEST_F(FilesTest, RawFirmwareIsTheWholeFileUpToTheFlashSize) {
  Image firmware;
  const auto bytes = pattern(61440, 1);
  EXPECT_TRUE(readRawFirmware(file("fw.bin", bytesOf(bytes)).c_str(), firmware, streams.out(), streams.err()));
  EXPECT_EQ(firmware, bytes);
  // The image still holds the 61440 bytes of the read before, so this also shows that a refused
  // file does not leave the previous firmware behind.
  EXPECT_FALSE(readRawFirmware(file("big.bin", bytesOf(pattern(61441))).c_str(), firmware, streams.out(),
                               streams.err()));
  EXPECT_TRUE(firmware.empty());
  firmware = {1};
  EXPECT_FALSE(readRawFirmware((dir + "/none.bin").c_str(), firmware, streams.out(), streams.err()));
  EXPECT_TRUE(firmware.empty());
  firmware = {1};
  EXPECT_FALSE(readRawFirmware(dir.c_str(), firmware, streams.out(), streams.err()));
  EXPECT_TRUE(firmware.empty());
  // The path is printed before the file is opened, so it appears for failed reads too. Size
  // refusals go to the output stream and system errors to the error stream.
  EXPECT_EQ(out(), "Binary path: " + dir + "/fw.bin\n" + "Binary path: " + dir + "/big.bin\n" +
                       "File size too large. (61441 > 61440)\n" + "Binary path: " + dir + "/none.bin\n" +
                       "Binary path: " + dir + "\n");
  EXPECT_EQ(err(), dir + "/none.bin: No such file or directory\n" + dir + ": Is a directory\n");
}

TEST_F(FilesTest, AFileThatEndsBeforeItsSizeIsAFailedRead) {
  // A sysfs attribute claims 4096 bytes and holds a few.
  const std::string path = "/sys/devices/system/cpu/online";
  struct stat st {};
  // The test only means something where the reported size is larger than the content, so it is
  // skipped on systems without such a file.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 4096) GTEST_SKIP() << "no " << path;
  Image firmware = {1};
  EXPECT_FALSE(readRawFirmware(path.c_str(), firmware, streams.out(), streams.err()));
  EXPECT_TRUE(firmware.empty());
  UpgradeImages images{{1}, {2}, {3}};
  // 0x274 accepts files shorter than the full size, so 4096 bytes pass the size check and the read
  // itself is reached. 0x239 and 0x255 would refuse the file as too small.
  EXPECT_FALSE(readUpgradeFile(0x274, path.c_str(), images, streams.out(), streams.err()));
  EXPECT_TRUE(images.firmware.empty());
  // This local hides the fixture member of the same name.
  Image parameter = {1};
  EXPECT_FALSE(readParameterFile(path.c_str(), parameter, streams.out(), streams.err()));
  EXPECT_TRUE(parameter.empty());
  const std::string line = path + ": Input/output error\n";
  EXPECT_EQ(err(), line + line + line);
}

TEST_F(FilesTest, UpgradeFilesSplitPerIcType) {
  struct Case {
    int ic;
    long size;  // -1: no file, -2: a directory
    bool ok;
    std::size_t firmware, parameter, hid;
    const char* message;
  };
  // 0x239 needs exactly 0xB000 + 0x1000 + 0x2000 = 0xE000 bytes and 0x255 exactly 0xE000 + 0x1000
  // = 0xF000. 0x274 takes up to 0xF000: the first 0xE000 bytes are firmware and the rest
  // parameters, so 0xE800 leaves 0x800 and 0x100 is firmware only. A path that cannot be read as a
  // file counts as size -1 for the first two types and is reported as too small, while 0x274
  // prints no size message.
  const Case cases[] = {
      {0x239, 0xE000, true, 0xB000, 0x1000, 0x2000, ""},
      {0x239, 57343, false, 0, 0, 0, "File size too small. (57343)\n"},
      {0x239, 0xE001, false, 0, 0, 0, "File size too large. (57345 > 57344)\n"},
      {0x239, -1, false, 0, 0, 0, "File size too small. (-1)\n"},
      {0x239, -2, false, 0, 0, 0, "File size too small. (-1)\n"},
      {0x255, 0xF000, true, 0xE000, 0x1000, 0, ""},
      {0x255, 0xEFFF, false, 0, 0, 0, "File size too small. (61439 > 61440)\n"},
      {0x255, 0xF001, false, 0, 0, 0, "File size too large. (61441 > 61440)\n"},
      {0x255, -2, false, 0, 0, 0, "File size too small. (-1 > 61440)\n"},
      {0x274, 0xF000, true, 0xE000, 0x1000, 0, ""},
      {0x274, 0xE800, true, 0xE000, 0x800, 0, ""},
      {0x274, 0x100, true, 0x100, 0, 0, ""},
      {0x274, 0xF001, false, 0, 0, 0, "File size too large. (61441 > 61440)\n"},
      {0x274, -1, false, 0, 0, 0, ""},
      {0x274, -2, false, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    // The negative markers become 0 here, since casting them to size_t would ask for an enormous
    // buffer.
    const auto bytes = pattern(c.size < 0 ? 0 : static_cast<std::size_t>(c.size), 3);
    const std::string path = c.size == -1 ? dir + "/none.bin" : c.size == -2 ? dir : file("up.bin", bytesOf(bytes));
    UpgradeImages images{{1}, {2}, {3}};
    // Fresh streams for each case let the output be compared in full. The failure text prints the
    // type in decimal, so 0x239 shows as 569.
    CapturedStreams s;
    EXPECT_EQ(readUpgradeFile(c.ic, path.c_str(), images, s.out(), s.err()), c.ok) << c.ic << " " << c.size;
    EXPECT_EQ(images.firmware.size(), c.firmware);
    EXPECT_EQ(images.parameter.size(), c.parameter);
    EXPECT_EQ(images.hid.size(), c.hid);
    EXPECT_EQ(s.out_text(), "Upgrade file path: " + path + "\n" + c.message) << c.ic << " " << c.size;
    if (c.ok) {
      // Joining the parts in the order firmware, parameter, hid must give back the file, which
      // proves that no byte was lost, repeated or put in the wrong part.
      Image all = images.firmware;
      all.insert(all.end(), images.parameter.begin(), images.parameter.end());
      all.insert(all.end(), images.hid.begin(), images.hid.end());
      EXPECT_EQ(all, bytes);
    }
  }
}

}  // namespace
}  // namespace lumetra::testing
