/*
 * Reads the HID report descriptor of a node and prints it as text. fetchReportDescriptor asks for
 * the size, then the bytes, and passes them to the ReportDescriptor constructor, which cuts them
 * into items by the length that each prefix byte claims. Items copy their bytes, so the parsed
 * form does not depend on the buffer in the device record. dumpReportDescriptor then joins the
 * text of the items.
 */
#include "report_descriptor.h"

#include <cerrno>
#include <cstdio>

namespace lumetra {
namespace {

// Main tags start at 8, so itemTagName subtracts 8 before indexing.
constexpr const char* kMainTags[] = {"MAIN_TAG_INPUT", "MAIN_TAG_OUTPUT", "MAIN_TAG_COLLECTION",
                                     "MAIN_TAG_FEATURE", "MAIN_TAG_END_COLLECTION"};
constexpr const char* kGlobalTags[] = {
    "GLOBAL_TAG_USAGE_PAGE",   "GLOBAL_TAG_LOGICAL_MINIMUM",  "GLOBAL_TAG_LOGICAL_MAXIMUM",
    "GLOBAL_TAG_PHYSICAL_MINIMUM", "GLOBAL_TAG_PHYSICAL_MAXIMUM", "GLOBAL_TAG_UNIT_EXPONENT",
    "GLOBAL_TAG_UNIT",         "GLOBAL_TAG_REPORT_SIZE",      "GLOBAL_TAG_REPORT_ID",
    "GLOBAL_TAG_REPORT_COUNT", "GLOBAL_TAG_PUSH",             "GLOBAL_TAG_POP"};
constexpr const char* kLocalTags[] = {
    "LOCAL_TAG_USAGE",          "LOCAL_TAG_USAGE_MINIMUM",      "LOCAL_TAG_USAGE_MAXIMUM",
    "LOCAL_TAG_DESIGNATOR_INDEX", "LOCAL_TAG_DESIGNATOR_MINIMUM", "LOCAL_TAG_DESIGNATOR_MAXIMUM",
    "LOCAL_TAG_INVALID",        "LOCAL_TAG_STRING_INDEX",       "LOCAL_TAG_STRING_MINIMUM",
    "LOCAL_TAG_STRING_MAXIMUM", "LOCAL_TAG_DELIMITER"};

}  // namespace

const char* itemTypeName(int type) {
  switch (type) {
    case 0: return "Main";
    case 1: return "Global";
    case 2: return "Local";
    case 3: return "Reserved";
    default: return "Invalid";
  }
}

const char* itemTagName(int type, int tag) {
  switch (type) {
    case 0: return tag >= 8 && tag <= 12 ? kMainTags[tag - 8] : "Unknown tag!!";
    case 1: return tag >= 0 && tag <= 11 ? kGlobalTags[tag] : "Unknown";
    case 2: return tag >= 0 && tag <= 10 ? kLocalTags[tag] : "Unknown";
    default: return "Unknown";
  }
}

// A 30-byte item also ends in a line break, since the break follows the 30th byte at once.
std::string Item::hexBytes() const {
  std::string text;
  char hex[8];
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    std::snprintf(hex, sizeof hex, "%02hhx ", bytes_[i]);
    text += hex;
    if ((i + 1) % 30 == 0) text += "\n";
  }
  return text;
}

// The size must be at least 1 because the prefix is read here. Prefix 0xA1 gives type 0 and tag
// 10, which prints as MAIN_TAG_COLLECTION.
ShortItem::ShortItem(const std::uint8_t* bytes, std::size_t size)
    : Item(bytes, size), type_((bytes[0] >> 2) & 3), tag_(bytes[0] >> 4) {}

std::vector<std::uint8_t> ShortItem::payload() const { return {bytes_.begin() + 1, bytes_.end()}; }

std::string ShortItem::toString() const {
  char head[80];
  std::snprintf(head, sizeof head, "Type: %6s Tag: %30s   ==> ", itemTypeName(type_), itemTagName(type_, tag_));
  return head + hexBytes();
}

std::vector<std::uint8_t> LongItem::payload() const {
  // Prefix, size and tag take three bytes, so an item cut off within them has no payload.
  if (bytes_.size() <= 3) return {};
  return {bytes_.begin() + 3, bytes_.end()};
}

std::string LongItem::toString() const { return "Type: LongItem    ==> " + hexBytes(); }

std::size_t itemLength(const std::uint8_t* bytes, std::size_t remaining) {
  const std::uint8_t b = bytes[0];
  // With only the prefix left there is no size byte to read; the claim of 3 is then cut to 1 by
  // the parser.
  if (b >= 0xF0) return remaining >= 2 ? std::size_t{bytes[1]} + 3 : 3;
  // Size code 3 stands for four data bytes: prefix 0x27 claims 5 bytes in all.
  const std::size_t s = b & 3;
  return 1 + (s == 3 ? 4 : s);
}

ReportDescriptor::ReportDescriptor(const std::uint8_t* bytes, std::size_t size) {
  std::size_t pos = 0;
  while (pos < size) {
    const std::size_t remaining = size - pos;
    const std::size_t claimed = itemLength(bytes + pos, remaining);
    // Both values are at least 1 here, so the loop always advances and ends.
    const std::size_t length = claimed < remaining ? claimed : remaining;
    if (bytes[pos] >= 0xF0) {
      items_.push_back(std::make_unique<LongItem>(bytes + pos, length));
    } else {
      items_.push_back(std::make_unique<ShortItem>(bytes + pos, length));
    }
    pos += length;
  }
}

std::shared_ptr<ReportDescriptor> fetchReportDescriptor(HidDevice& dev) {
  int size = 0;
  if (dev.io.get_report_descriptor_size(dev.fd, &size) < 0) {
    dev.perror("HIDIOCGRDESCSIZE");
    return nullptr;
  }
  // The buffer holds HID_MAX_DESCRIPTOR_SIZE bytes; a larger size would overrun it.
  if (size < 0 || size > HID_MAX_DESCRIPTOR_SIZE) {
    // The call itself succeeded, so errno has to be set by hand.
    errno = EMSGSIZE;
    dev.perror("HIDIOCGRDESCSIZE");
    return nullptr;
  }
  // The kernel reads this field to learn how many bytes to copy, so it must be set before the
  // call.
  dev.rdesc.size = static_cast<__u32>(size);
  if (dev.io.get_report_descriptor(dev.fd, &dev.rdesc) < 0) {
    dev.perror("HIDIOCGRDESC");
    return nullptr;
  }
  dev.rdesc.size = static_cast<__u32>(size);
  dev.descriptor = std::make_shared<ReportDescriptor>(dev.rdesc.value, dev.rdesc.size);
  return dev.descriptor;
}

std::string dumpReportDescriptor(const ReportDescriptor& descriptor) {
  std::string text;
  for (const auto& item : descriptor.items()) text += item->toString() + "\n";
  return text;
}

}  // namespace lumetra
