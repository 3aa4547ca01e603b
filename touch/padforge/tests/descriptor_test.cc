// The report-descriptor items, the parse, the dump and the fetch from the node.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "report_descriptor.h"
#include "test_support.h"

namespace lumetra::testing {
namespace {

using ::testing::ElementsAre;

// Feeds short byte strings to the HID report-descriptor parser and checks the resulting item
// lengths, payloads and dump text, then fetches a descriptor through the simulated node. The
// parsing tests need no fixture, since a ReportDescriptor is built straight from a buffer and its
// size. The fetch tests take their descriptor and faults from sim and judge the result by the
// requests in script() and the messages in err().
std::string dump(std::vector<std::uint8_t> bytes) {
  return dumpReportDescriptor(ReportDescriptor(bytes.data(), bytes.size()));
}

TEST(ReportDescriptorTest, DumpsEachItemWithTypeTagAndBytes) {
  // A short item's first byte holds the tag in bits 4 to 7, the type in bits 2 and 3 and the size
  // code in bits 0 and 1. So 0x05 is tag 0, global, with one data byte, and 0xC0 is a main item
  // without data.
  EXPECT_EQ(dump({0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xC0}),
            "Type: Global Tag:          GLOBAL_TAG_USAGE_PAGE   ==> 05 01 \n"
            "Type:  Local Tag:                LOCAL_TAG_USAGE   ==> 09 02 \n"
            "Type:   Main Tag:            MAIN_TAG_COLLECTION   ==> a1 01 \n"
            "Type:   Main Tag:        MAIN_TAG_END_COLLECTION   ==> c0 \n");
}

TEST(ReportDescriptorTest, NamesTypesAndTagsOutsideTheTablesAsUnknown) {
  // Size code 3 means four data bytes, so 0x03 takes 1, 2, 3, 4 with it. 0x0C has the reserved
  // type 3; 0xC4 and 0xB8 have valid types but the tags 12 and 11.
  EXPECT_EQ(dump({0x03, 1, 2, 3, 4, 0x0C, 0xC4, 0xB8}),
            "Type:   Main Tag:                  Unknown tag!!   ==> 03 01 02 03 04 \n"
            "Type: Reserved Tag:                        Unknown   ==> 0c \n"
            "Type: Global Tag:                        Unknown   ==> c4 \n"
            "Type:  Local Tag:                        Unknown   ==> b8 \n");
}

TEST(ReportDescriptorTest, ALongItemOf31BytesBreaksTheLineAfterItsThirtiethByte) {
  // After the long-item prefix 0xFE come the data length and the tag, so 3 + 28 makes 31 bytes.
  // The thirtieth is 0x10 + 26 = 0x2a, where the newline falls.
  std::vector<std::uint8_t> bytes = {0xFE, 28, 0x42};
  for (int i = 0; i < 28; ++i) bytes.push_back(static_cast<std::uint8_t>(0x10 + i));
  ReportDescriptor rd(bytes.data(), bytes.size());
  ASSERT_EQ(rd.items().size(), 1u);
  EXPECT_TRUE(rd.items()[0]->isLong());
  EXPECT_EQ(rd.items()[0]->payload().size(), 28u);
  EXPECT_EQ(rd.items()[0]->toString(),
            "Type: LongItem    ==> fe 1c 42 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f 20 21 22 23 24 25 "
            "26 27 28 29 2a \n2b ");
}

TEST(ReportDescriptorTest, ItemsEndingAtTheLastByteAreAllThereIsAndATruncatedItemKeepsTheRest) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> lengths;
  };
  // 0x27 announces four data bytes: with all four present the item is 5 long, with two left it is
  // 3. The long item announcing 0x10 bytes likewise keeps just the 3 there are.
  const Case cases[] = {
      {{0x05, 0x01, 0x27, 1, 2, 3, 4, 0xC0}, {2, 5, 1}},
      {{0x05, 0x01, 0x27, 1, 2}, {2, 3}},
      {{0x95}, {1}},
      {{0xFE, 0x10, 0x01}, {3}},
      {{0xFE}, {1}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    ReportDescriptor rd(c.bytes.data(), c.bytes.size());
    std::vector<std::size_t> lengths;
    for (const auto& item : rd.items()) lengths.push_back(item->bytes().size());
    EXPECT_EQ(lengths, c.lengths);
  }
}

TEST(ReportDescriptorTest, ShortItemPayloadIsTheBytesAfterThePrefix) {
  const std::uint8_t bytes[] = {0x26, 0xFF, 0x7F};
  ReportDescriptor rd(bytes, sizeof bytes);
  EXPECT_THAT(rd.items()[0]->payload(), ElementsAre(0xFF, 0x7F));
  EXPECT_FALSE(rd.items()[0]->isLong());
}

TEST_F(PadforgeTest, FetchAsksForTheSizeThenTheDescriptorAndKeepsItInTheRecord) {
  sim->descriptor = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xC0};
  const auto rd = fetchReportDescriptor(*dev);
  ASSERT_TRUE(rd);
  EXPECT_EQ(rd, dev->descriptor);
  EXPECT_EQ(rd->items().size(), 4u);
  EXPECT_EQ(dev->rdesc.size, 7u);
  EXPECT_THAT(script(), ElementsAre("rdescsize", "rdesc"));
}

TEST_F(PadforgeTest, FetchFailuresAreReportedUnderTheirOwnPrefix) {
  sim->faults.fail_descriptor_size = true;
  EXPECT_FALSE(fetchReportDescriptor(*dev));
  // The first fault has to be cleared, or the second fetch would stop at the size request again
  // and not reach the descriptor request.
  sim->faults.fail_descriptor_size = false;
  sim->faults.fail_descriptor = true;
  EXPECT_FALSE(fetchReportDescriptor(*dev));
  EXPECT_EQ(err(), "HIDIOCGRDESCSIZE: Input/output error\nHIDIOCGRDESC: Input/output error\n");
  EXPECT_FALSE(dev->descriptor);
}

TEST_F(PadforgeTest, FetchRefusesASizeBeyondTheBuffer) {
  // One byte over the limit is enough for the refusal, and the script shows that the descriptor
  // itself is then not requested.
  sim->descriptor.assign(HID_MAX_DESCRIPTOR_SIZE + 1, 0xC0);
  EXPECT_FALSE(fetchReportDescriptor(*dev));
  EXPECT_THAT(script(), ElementsAre("rdescsize"));
  EXPECT_EQ(err(), "HIDIOCGRDESCSIZE: Message too long\n");
}

}  // namespace
}  // namespace lumetra::testing
