/*
 * Turns register reads and writes into hidraw feature reports for the touchpad controllers. A read
 * takes two steps, a request written with kReadRequest in its bank byte and then a get-feature for
 * the answer, so no other register access may come between them. Writes return nothing; those that
 * fail add to failedWrites_, which a caller can compare before and after a sequence. Once
 * initBurst has raised burst_length_ above 1, burst calls move blocks through report 0x41; until
 * then they fall back to one register access per byte.
 */
#include "hid_protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace lumetra {

void HidDevice::perror(const char* prefix) const {
  const int e = errno;
  std::fprintf(err, "%s: %s\n", prefix, std::strerror(e));
}

namespace {

// Reports a failed feature report; a node that is gone ends the run with this line as its last.
void transferFailed(HidDevice& dev, const char* prefix, touch::NodeWatch::Direction direction) {
  // Kept before anything is printed, because perror's output may change errno and the watch needs
  // the code of the failed transfer.
  const int error = errno;
  dev.perror(prefix);
  if (dev.watch.failed(direction, error)) throw touch::NodeGone();
}

}  // namespace

bool setFeature(HidDevice& dev, std::uint8_t id, const std::uint8_t* payload, std::size_t len) {
  // The hidraw call expects the report id in byte 0, ahead of the payload, so a 3-byte payload
  // makes a 4-byte buffer.
  std::vector<std::uint8_t> buf(len + 1);
  buf[0] = id;
  if (len > 0) std::memcpy(buf.data() + 1, payload, len);
  if (dev.io.set_feature(dev.fd, buf.data(), buf.size()) < 0) {
    transferFailed(dev, "Failed to HIDIOCSFEATURE.", touch::NodeWatch::Direction::kToDevice);
    return false;
  }
  dev.watch.answered(touch::NodeWatch::Direction::kToDevice);
  return true;
}

bool getFeature(HidDevice& dev, std::uint8_t id, std::uint8_t* dest, int* count, std::size_t size) {
  std::vector<std::uint8_t> buf(size, 0xCC);
  if (size > 0) buf[0] = id;
  const int r = dev.io.get_feature(dev.fd, buf.data(), buf.size());
  if (r < 0) {
    transferFailed(dev, "Failed to HIDIOCGFEATURE", touch::NodeWatch::Direction::kFromDevice);
    return false;
  }
  dev.watch.answered(touch::NodeWatch::Direction::kFromDevice);
  *count = r;
  // The copy stops at size, which is all that dest guarantees, while *count keeps the kernel's
  // figure; a caller must bound it before using it as a length.
  std::memcpy(dest, buf.data(), std::min(static_cast<std::size_t>(r), size));
  return true;
}

std::optional<std::uint8_t> RegisterAccessor::tryReadReply(std::uint8_t report) {
  std::uint8_t reply[4] = {};
  int count = 0;
  // A short reply is refused even though the transfer worked: reply[3] would still hold its
  // initial zero and pass for a register value.
  if (!getFeature(dev_, report, reply, &count, sizeof reply) || count != 4) return std::nullopt;
  return reply[3];
}

void RegisterAccessor::writeSysReg(std::uint8_t bank, std::uint8_t addr, std::uint8_t value) {
  // The address goes ahead of the bank, the reverse of the parameter order.
  const std::uint8_t payload[3] = {addr, bank, value};
  if (!setFeature(dev_, kSysReport, payload, sizeof payload)) ++failedWrites_;
}

void RegisterAccessor::writeUserReg(std::uint8_t bank, std::uint8_t addr, std::uint8_t value) {
  const std::uint8_t payload[3] = {addr, bank, value};
  if (!setFeature(dev_, kUserReport, payload, sizeof payload)) ++failedWrites_;
}

std::uint8_t RegisterAccessor::readSysReg(std::uint8_t bank, std::uint8_t addr) {
  return tryReadSysReg(bank, addr).value_or(0xFF);
}

std::optional<std::uint8_t> RegisterAccessor::tryReadSysReg(std::uint8_t bank, std::uint8_t addr) {
  // The request is itself a write, so a read whose request fails raises failedWrites_ too.
  writeSysReg(bank | kReadRequest, addr, 0);
  return tryReadReply(kSysReport);
}

std::uint8_t Vrm610RegAccr::readUserReg(std::uint8_t bank, std::uint8_t addr) {
  // Only the request uses the system report; the answer is still fetched from the user report.
  writeSysReg(bank | kReadRequest, addr, 0);
  return readReply(kUserReport);
}

std::uint8_t vrq625RegAccr::readUserReg(std::uint8_t bank, std::uint8_t addr) {
  writeUserReg(bank | kReadRequest, addr, 0);
  return readReply(kUserReport);
}

std::uint8_t Vrq643RegAccr::readUserReg(std::uint8_t bank, std::uint8_t addr) {
  writeUserReg(bank | kReadRequest, addr, 0);
  return readReply(kUserReport);
}

int RegisterAccessor::readSysRegs(std::uint8_t* buffer, std::uint8_t bank, std::uint8_t addr, int n) {
  // The address is cut to 8 bits, so a run past 0xFF wraps within the bank: addr 0xFE with n = 4
  // reads 0xFE, 0xFF, 0x00 and 0x01.
  for (int i = 0; i < n; ++i) buffer[i] = readSysReg(bank, static_cast<std::uint8_t>(addr + i));
  return n;
}

int RegisterAccessor::readUserRegs(std::uint8_t* buffer, std::uint8_t bank, std::uint8_t addr, int n) {
  for (int i = 0; i < n; ++i) buffer[i] = readUserReg(bank, static_cast<std::uint8_t>(addr + i));
  return n;
}

void RegisterAccessor::writeSysRegs(std::uint8_t bank, std::uint8_t addr, const std::uint8_t* data, int n) {
  for (int i = 0; i < n; ++i) writeSysReg(bank, static_cast<std::uint8_t>(addr + i), data[i]);
}

void RegisterAccessor::burstWriteRegister(std::uint8_t bank, std::uint8_t addr, const std::uint8_t* data,
                                          int n) {
  if (burst_length_ <= 1) {
    // The address stays the same for each byte, unlike in writeSysRegs.
    for (int i = 0; i < n; ++i) writeSysReg(bank, addr, data[i]);
    return;
  }
  // Each chunk gets its own request before its data: with a burst length of 256, 600 bytes go out
  // as 256, 256 and 88. A failed chunk is counted and the loop goes on, so only failedWrites_
  // tells of it.
  for (int done = 0; done < n;) {
    const int chunk = std::min(burst_length_, n - done);
    writeSysReg(bank | kReadRequest, addr, 0);
    if (!setFeature(dev_, kBurstReport, data + done, static_cast<std::size_t>(chunk))) ++failedWrites_;
    done += chunk;
  }
}

int RegisterAccessor::burstReadRegister(std::uint8_t* buffer, std::uint8_t bank, std::uint8_t addr, int n) {
  if (burst_length_ <= 1) {
    for (int i = 0; i < n; ++i) buffer[i] = readSysReg(bank, addr);
    return n;
  }
  // One request covers the whole read, however many reports follow. A failure part way returns the
  // bytes got so far, so the caller compares the result with n.
  writeSysReg(bank | kReadRequest, addr, 0);
  // One byte more than the data, for the report id that leads each reply.
  const std::size_t size = static_cast<std::size_t>(burst_length_) + 1;
  std::vector<std::uint8_t> reply(size);
  int got = 0;
  while (got < n) {
    int count = 0;
    if (!getFeature(dev_, kBurstReport, reply.data(), &count, size)) {
      std::fprintf(dev_.out, "burstReadRegister() getFeature failed.\n");
      return got;
    }
    // A reply of the id alone brings no data; accepting it would leave got unchanged and the loop
    // could run for ever.
    if (count < 2) {
      std::fprintf(dev_.out, "burstReadRegister() illegal response from getFeature.\n");
      return got;
    }
    // The kernel never reports more than was asked for; a count beyond it takes only what came.
    const int data = std::min(count, static_cast<int>(size)) - 1;
    // The last report may hold more than is still wanted: for n = 300 and full 256-byte bursts,
    // the second one gives 44 bytes and the rest is dropped.
    const int take = std::min(data, n - got);
    std::memcpy(buffer + got, reply.data() + 1, static_cast<std::size_t>(take));
    got += take;
  }
  return n;
}

// Tests for a readable input report instead of asking a register; the bytes read are thrown away.
bool RegisterAccessor::probe() {
  std::uint8_t buf[20];
  return dev_.io.read(dev_.fd, buf, sizeof buf) > 0;
}

bool HidDevHelper::rawInfo(hidraw_devinfo* info) {
  if (dev_.io.get_raw_info(dev_.fd, info) < 0) {
    dev_.perror("HIDIOCGRAWINFO failed");
    return false;
  }
  return true;
}

int HidDevHelper::getBusType() {
  hidraw_devinfo info{};
  return rawInfo(&info) ? static_cast<int>(info.bustype) : -1;
}

int HidDevHelper::getVendorId() {
  hidraw_devinfo info{};
  return rawInfo(&info) ? static_cast<int>(info.vendor) : -1;
}

int HidDevHelper::getProductId() {
  hidraw_devinfo info{};
  return rawInfo(&info) ? static_cast<int>(info.product) : -1;
}

}  // namespace lumetra
