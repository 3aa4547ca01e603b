/*
 * The tests drive the simulated bus as a tool would and then compare the transcript with what was
 * done. One goes through a simulated node to a device object, the other through a real file in a
 * temporary directory. Both also make calls that fail, so the exact transcript sizes show that
 * those calls leave no entry.
 */
#include "sim_i2c_bus.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include "test_support/temp_dir.h"

namespace touch::testing {
namespace {

// Answers each read with the bytes of the last write, reversed.
class EchoDevice final : public SimI2cDevice {
 public:
  bool on_write(std::span<const std::uint8_t> bytes) override {
    last_.assign(bytes.rbegin(), bytes.rend());
    return true;
  }
  bool on_read(std::span<std::uint8_t> bytes) override {
    // Positions past the stored bytes read as zero, and so does everything before the first write.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = i < last_.size() ? last_[i] : 0;
    return true;
  }

 private:
  std::vector<std::uint8_t> last_;
};

TEST(SimI2cBus, HandsEachMessageToTheDeviceAtItsAddressAndLogsIt) {
  Transcript transcript;
  SimI2cBus bus(&transcript);
  EchoDevice device;
  bus.add_node("/dev/i2c-3", I2C_FUNC_I2C | I2C_FUNC_SMBUS_QUICK);
  bus.attach(0x2C, &device);

  const int fd = bus.open("/dev/i2c-3", O_RDWR);
  ASSERT_GE(fd, 0);
  unsigned long funcs = 0;
  ASSERT_EQ(bus.get_funcs(fd, &funcs), 0);
  EXPECT_EQ(funcs, static_cast<unsigned long>(I2C_FUNC_I2C | I2C_FUNC_SMBUS_QUICK));

  std::uint8_t out[2] = {0x20, 0x00};
  std::uint8_t in[3] = {};
  // The write stores {0x20, 0x00} reversed as {0x00, 0x20}, and the read in the same transfer asks
  // for one byte more, so it gets {0x00, 0x20, 0x00}.
  i2c_msg msgs[2] = {{0x2C, 0, 2, out}, {0x2C, I2C_M_RD, 3, in}};
  ASSERT_EQ(bus.transfer(fd, msgs, 2), 2);
  EXPECT_EQ(in[0], 0x00);
  EXPECT_EQ(in[1], 0x20);

  // Nothing is attached at 0x48, so the transfer stops before the message is logged.
  msgs[0].addr = 0x48;
  EXPECT_EQ(bus.transfer(fd, msgs, 1), -1);
  EXPECT_EQ(errno, ENXIO);
  ASSERT_EQ(bus.close(fd), 0);
  EXPECT_EQ(bus.transfer(fd, msgs, 1), -1);

  ASSERT_EQ(transcript.size(), 4u);
  EXPECT_EQ(transcript[0].kind, Event::Kind::kOpen);
  EXPECT_EQ(transcript[1].kind, Event::Kind::kI2cWrite);
  EXPECT_EQ(transcript[1].addr, 0x2C);
  EXPECT_EQ(transcript[1].bytes, (std::vector<std::uint8_t>{0x20, 0x00}));
  EXPECT_EQ(transcript[2].kind, Event::Kind::kI2cRead);
  EXPECT_EQ(transcript[2].bytes, (std::vector<std::uint8_t>{0x00, 0x20, 0x00}));
  EXPECT_EQ(transcript[3].kind, Event::Kind::kClose);
}

TEST(SimI2cBus, WritesRealFilesAndLogsThemAsAttributeWrites) {
  test_support::TempDir dir("sim_i2c_bus");
  const std::string attr = dir.file("unbind");
  std::ofstream(attr).close();

  Transcript transcript;
  SimI2cBus bus(&transcript);
  // The bus leaves log_files off, so neither this failed open nor the later open and close is
  // logged, and the write is the single entry.
  EXPECT_LT(bus.open(dir.file("absent/bind").c_str(), O_WRONLY), 0);
  const int fd = bus.open(attr.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(bus.write(fd, "i2c-X", 5), 5);
  ASSERT_EQ(bus.close(fd), 0);

  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_EQ(transcript[0].kind, Event::Kind::kAttrWrite);
  EXPECT_EQ(transcript[0].path, attr);
  std::ifstream in(attr);
  std::string written;
  std::getline(in, written);
  EXPECT_EQ(written, "i2c-X");
}

}  // namespace
}  // namespace touch::testing
