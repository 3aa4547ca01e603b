#pragma once
// The register protocol of the touchpad controllers over HID feature reports: report 0x42 reaches
// the system banks, 0x43 the user banks, 0x41 carries burst data. A bank byte with 0x10 set asks for
// a read (or a burst) instead of writing.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "device.h"

namespace lumetra {

inline constexpr std::uint8_t kSysReport = 0x42;
inline constexpr std::uint8_t kUserReport = 0x43;
inline constexpr std::uint8_t kBurstReport = 0x41;
inline constexpr std::uint8_t kReadRequest = 0x10;
inline constexpr int kBurstLength = 256;

// A failure of either primitive is reported on the error stream; once it shows the node gone
// (touch::NodeWatch) the primitive throws touch::NodeGone instead of returning.
// HIDIOCSFEATURE of the report id followed by len payload bytes.
bool setFeature(HidDevice& dev, std::uint8_t id, const std::uint8_t* payload, std::size_t len);
// HIDIOCGFEATURE of size bytes; *count gets the kernel's byte count (id byte included) and
// min(count, size) bytes land in dest, which holds at least size bytes.
bool getFeature(HidDevice& dev, std::uint8_t id, std::uint8_t* dest, int* count, std::size_t size);

class RegisterAccessor {
 public:
  explicit RegisterAccessor(HidDevice& dev) : dev_(dev) {}
  virtual ~RegisterAccessor() = default;
  RegisterAccessor(const RegisterAccessor&) = delete;
  RegisterAccessor& operator=(const RegisterAccessor&) = delete;

  virtual void initBurst() { burst_length_ = kBurstLength; }
  virtual std::uint8_t readSysReg(std::uint8_t bank, std::uint8_t addr);
  virtual std::uint8_t readUserReg(std::uint8_t bank, std::uint8_t addr) = 0;
  virtual int readSysRegs(std::uint8_t* buffer, std::uint8_t bank, std::uint8_t addr, int n);
  virtual int burstReadRegister(std::uint8_t* buffer, std::uint8_t bank, std::uint8_t addr, int n);
  virtual void writeSysReg(std::uint8_t bank, std::uint8_t addr, std::uint8_t value);
  virtual void writeSysRegs(std::uint8_t bank, std::uint8_t addr, const std::uint8_t* data, int n);
  virtual void burstWriteRegister(std::uint8_t bank, std::uint8_t addr, const std::uint8_t* data, int n);
  virtual bool probe();
  virtual void writeUserReg(std::uint8_t bank, std::uint8_t addr, std::uint8_t value);
  virtual int readUserRegs(std::uint8_t* buffer, std::uint8_t bank, std::uint8_t addr, int n);

  // A system register read that tells a failed read from a register holding 0xFF.
  std::optional<std::uint8_t> tryReadSysReg(std::uint8_t bank, std::uint8_t addr);

  HidDevice& device() { return dev_; }
  int burstLength() const { return burst_length_; }
  // Writes (register or burst) whose set-feature failed so far: the flash steps count those that
  // fail under them, since such a write never reached the controller.
  int failedWrites() const { return failedWrites_; }

 protected:
  // The get-feature half of a register read: byte 3 of a 4-byte reply, else 0xFF.
  std::uint8_t readReply(std::uint8_t report) { return tryReadReply(report).value_or(0xFF); }
  // The same, with nothing for a failed or short reply.
  std::optional<std::uint8_t> tryReadReply(std::uint8_t report);

  HidDevice& dev_;
  int burst_length_ = 0;
  int failedWrites_ = 0;
};

// IC type 0x239: user reads are requested through the system report.
class Vrm610RegAccr final : public RegisterAccessor {
 public:
  using RegisterAccessor::RegisterAccessor;
  std::uint8_t readUserReg(std::uint8_t bank, std::uint8_t addr) override;
};

// IC type 0x255.
class vrq625RegAccr final : public RegisterAccessor {
 public:
  using RegisterAccessor::RegisterAccessor;
  std::uint8_t readUserReg(std::uint8_t bank, std::uint8_t addr) override;
};

// IC type 0x274.
class Vrq643RegAccr final : public RegisterAccessor {
 public:
  using RegisterAccessor::RegisterAccessor;
  std::uint8_t readUserReg(std::uint8_t bank, std::uint8_t addr) override;
};

class DevHelper {
 public:
  virtual ~DevHelper() = default;
  virtual int getBusType() = 0;
  virtual int getVendorId() = 0;
  virtual int getProductId() = 0;
};

// Bus, vendor and product from HIDIOCGRAWINFO; -1 when the query fails.
class HidDevHelper final : public DevHelper {
 public:
  explicit HidDevHelper(HidDevice& dev) : dev_(dev) {}
  int getBusType() override;
  int getVendorId() override;
  int getProductId() override;

 private:
  bool rawInfo(hidraw_devinfo* info);
  HidDevice& dev_;
};

}  // namespace lumetra
