#pragma once
// The HID report descriptor of the node, parsed into its items (short and long items of the HID
// item encoding) and printed item by item.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device.h"

namespace lumetra {

class Item {
 public:
  Item(const std::uint8_t* bytes, std::size_t size) : bytes_(bytes, bytes + size) {}
  virtual ~Item() = default;
  virtual bool isLong() const = 0;
  virtual std::vector<std::uint8_t> payload() const = 0;
  virtual std::string toString() const = 0;

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 protected:
  // The item's bytes as "%02hhx " each, with a line break after every 30th.
  std::string hexBytes() const;

  std::vector<std::uint8_t> bytes_;
};

class ShortItem final : public Item {
 public:
  ShortItem(const std::uint8_t* bytes, std::size_t size);
  bool isLong() const override { return false; }
  std::vector<std::uint8_t> payload() const override;
  std::string toString() const override;
  int type() const { return type_; }
  int tag() const { return tag_; }

 private:
  int type_;
  int tag_;
};

class LongItem final : public Item {
 public:
  using Item::Item;
  bool isLong() const override { return true; }
  std::vector<std::uint8_t> payload() const override;
  std::string toString() const override;
};

class ReportDescriptor {
 public:
  // Parses the bytes; an item that claims more bytes than remain keeps what remains and ends the parse.
  ReportDescriptor(const std::uint8_t* bytes, std::size_t size);
  const std::vector<std::unique_ptr<Item>>& items() const { return items_; }

 private:
  std::vector<std::unique_ptr<Item>> items_;
};

// Length of the item whose prefix byte is b, as its encoding claims.
std::size_t itemLength(const std::uint8_t* bytes, std::size_t remaining);

// Fetches the node's descriptor into the device record, parses it and keeps it there; none on failure.
std::shared_ptr<ReportDescriptor> fetchReportDescriptor(HidDevice& dev);

// Each item's text followed by a newline.
std::string dumpReportDescriptor(const ReportDescriptor& descriptor);

const char* itemTypeName(int type);
const char* itemTagName(int type, int tag);

}  // namespace lumetra
