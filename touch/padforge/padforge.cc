/*
 * Runs the command line of the flash tool against one hidraw node. Context::main opens the node,
 * builds accessors and updaters for the three IC types, asks the controller for its type, and
 * hands the words to dispatch one by one until a command returns Next::kStop or the words run out.
 * The type kept in ic_ decides which updater a command uses and whether it is supported at all.
 * Commands that write flash load an image into the updater first and then have the updater write
 * it. A lost node ends the sequence through an exception caught in main.
 */
#include "padforge.h"

#include <fcntl.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device.h"
#include "hid_protocol.h"
#include "image_files.h"
#include "report_descriptor.h"
#include "updater.h"

namespace lumetra {
namespace {

constexpr int kIc239 = 0x239;
constexpr int kIc255 = 0x255;
constexpr int kIc274 = 0x274;

// What the sequence does after a command.
enum class Next { kContinue, kStop };

// The state of one run: the device record, the helper, the accessors and the updaters, built in this
// order and destroyed in reverse.
class Context {
 public:
  Context(touch::HidrawIo& io, touch::Clock& clock, std::FILE* out, std::FILE* err, int passLimit)
      : dev_(io, clock, out, err), passLimit_(passLimit) {}

  int main(int argc, char** argv);

 private:
  void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool openDevice(const char* path);
  void closeDevice();
  // updater(), reset() and firmwareVersion() rely on one of these three types, so a command tests
  // this, or a particular type, before it uses them.
  bool known() const { return ic_ == kIc239 || ic_ == kIc255 || ic_ == kIc274; }
  void notSupported() { print("=== Not support %04x ===\n", ic_); }
  void doesntSupport() { print("=== %04x doesn't support this command===\n", ic_); }
  // Null for 0x239 and for an unknown type, so the commands also use it as the test for a
  // controller with a serial-flash engine.
  SerialUpdater* serial() {
    if (ic_ == kIc255) return vrq625_.get();
    if (ic_ == kIc274) return vrq643_.get();
    return nullptr;
  }
  UpdaterBase* updater() {
    if (ic_ == kIc239) return vrm610_.get();
    return serial();
  }
  bool reset(int mode);
  int firmwareVersion();

  // Runs the command at argv[i]; *used gets the count of arguments it took.
  Next dispatch(const std::string& word, int i, int argc, char** argv, int* used);
  // The command words, each taking the words after it as its arguments.
  Next showRd();
  Next getFrame();
  Next readReg(RegSpace space, const char* bankArg, const char* addrArg);
  Next writeReg(RegSpace space, const char* bankArg, const char* addrArg, const char* valueArg);
  Next batchRead(RegSpace space, const char* bankArg, const char* countArg, const char* loopArg);
  Next updateFw(const char* path);
  Next updateHid(const char* path);
  Next updateParam(const char* path);
  Next getCrc(const char* kindArg);
  Next upgrade(const char* path);

  // Stays ahead of the helper and the accessors, which hold references to it; the updaters in turn
  // are handed those objects. Reordering these members would let one be destroyed while a later
  // user still exists.
  HidDevice dev_;
  int passLimit_;
  // 0 until main has asked the controller, which matches no type and makes known() false.
  int ic_ = 0;
  std::unique_ptr<HidDevHelper> helper_;
  std::unique_ptr<Vrm610RegAccr> vrm610Accr_;
  std::unique_ptr<vrq625RegAccr> vrq625Accr_;
  std::unique_ptr<Vrq643RegAccr> vrq643Accr_;
  std::unique_ptr<Vrm610Updater> vrm610_;
  std::unique_ptr<vrq625Updater> vrq625_;
  std::unique_ptr<Vrq643Updater> vrq643_;
};

void Context::print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(dev_.out, format, args);
  va_end(args);
}

bool Context::openDevice(const char* path) {
  if (dev_.fd >= 0) closeDevice();
  dev_.rdesc = hidraw_report_descriptor{};
  dev_.descriptor.reset();
  // Only a character device (or a node served as a regular file) opens: a FIFO would hold the tool.
  dev_.fd = dev_.io.open_node(path, O_RDWR);
  if (dev_.fd < 0) {
    dev_.perror("Unable to open device");
    return false;
  }
  return true;
}

void Context::closeDevice() {
  if (dev_.fd >= 0) dev_.io.close(dev_.fd);
  // Marks the node as closed, so a second call does nothing.
  dev_.fd = -1;
}

// Mode 1 is the hardware test mode and 0 the regular mode, as the reset commands use them. With an
// unknown type serial() is null, so callers check the type first.
bool Context::reset(int mode) {
  if (ic_ == kIc239) return vrm610_->reset(mode);
  return serial()->reset(mode);
}

int Context::firmwareVersion() {
  if (ic_ == kIc239) return vrm610_->getFirmwareVersion();
  return serial()->getFirmwareVersion();
}

int Context::main(int argc, char** argv) {
  print("%s (%s)\n", kToolName, kToolVersion);
  if (argc < 2) {
    print("Please input HIDRAW path.\n");
    return 0;
  }
  if (!openDevice(argv[1])) {
    print("Failed to open hidraw interface.\n");
    return 0;
  }
  helper_ = std::make_unique<HidDevHelper>(dev_);
  vrm610Accr_ = std::make_unique<Vrm610RegAccr>(dev_);
  vrq625Accr_ = std::make_unique<vrq625RegAccr>(dev_);
  vrq643Accr_ = std::make_unique<Vrq643RegAccr>(dev_);
  vrm610_ = std::make_unique<Vrm610Updater>(*helper_, *vrm610Accr_);
  vrq625_ = std::make_unique<vrq625Updater>(*helper_, *vrq625Accr_);
  vrq643_ = std::make_unique<Vrq643Updater>(*helper_, *vrq643Accr_);
  // Only the two serial-flash updaters are given the limit.
  vrq625_->passLimit = passLimit_;
  vrq643_->passLimit = passLimit_;

  // The type query sits inside the try block as well, since its feature reports can find the node
  // gone just as a command's can.
  try {
    // This query goes through the 0x274 updater whatever controller is attached, which is why the
    // updaters are built before the type is known.
    ic_ = vrq643_->getIcType();
    print("IC Type: %04x\n", ic_);

    // argv[1] is the node, so commands start at 2. For "read_sys_bank 1 2 get_crc 1" the first
    // command sits at 2 and uses 2 words, so the next one is taken from 5.
    for (int i = 2; i < argc;) {
      int used = 0;
      if (dispatch(argv[i], i, argc, argv, &used) == Next::kStop) break;
      i += 1 + used;
    }
  } catch (const touch::NodeGone&) {
    // The node went away: the failure that showed it was reported, and nothing more can be done.
  }

  // Reached after a normal end, a stop and a lost node alike. The 1 returned below means that the
  // node was opened; a failed command does not change it.
  closeDevice();
  return 1;
}

Next Context::dispatch(const std::string& word, int i, int argc, char** argv, int* used) {
  // The arguments after the word; nullptr where the command line ends.
  const auto arg = [&](int n) -> const char* { return i + n < argc ? argv[i + n] : nullptr; };
  // Has to pass before the arguments are used, because arg gives nullptr past the end and atoi
  // cannot take that.
  const auto missingNumbers = [&](int n) {
    for (int k = 1; k <= n; ++k) {
      if (!arg(k)) {
        print("Please provide the %d numbers of %s.\n", n, word.c_str());
        return true;
      }
    }
    return false;
  };

  if (word == "show_rd") return showRd();
  if (word == "get_pid") {
    if (!known()) {
      notSupported();
    } else {
      print("PID: %04x\n", updater()->getProductId());
    }
    return Next::kStop;
  }
  if (word == "reset_hw" || word == "reset_re") {
    if (!known()) {
      notSupported();
    } else if (word == "reset_hw") {
      print("=== Reset to HW Test Mode + ===\n");
      reset(1);
    } else {
      print("=== Reset to Regular Mode + ===\n");
      reset(0);
    }
    return Next::kStop;
  }
  if (word == "get_fwver") {
    if (!known()) {
      notSupported();
    } else {
      print("Firmware Version: %04x\n", firmwareVersion());
    }
    return Next::kStop;
  }
  if (word == "get_frame") return getFrame();
  if (word == "read_sys_bank" || word == "read_user_bank") {
    if (missingNumbers(2)) return Next::kStop;
    *used = 2;
    return readReg(word == "read_sys_bank" ? RegSpace::kSystem : RegSpace::kUser, arg(1), arg(2));
  }
  if (word == "write_sys_bank" || word == "write_user_bank") {
    if (missingNumbers(3)) return Next::kStop;
    *used = 3;
    return writeReg(word == "write_sys_bank" ? RegSpace::kSystem : RegSpace::kUser, arg(1), arg(2), arg(3));
  }
  if (word == "read_sys_bank_batch" || word == "read_user_bank_batch") {
    if (missingNumbers(3)) return Next::kStop;
    *used = 3;
    return batchRead(word == "read_sys_bank_batch" ? RegSpace::kSystem : RegSpace::kUser, arg(1), arg(2), arg(3));
  }
  // The three update commands leave *used alone, since they return kStop on each path and no later
  // word is looked at.
  if (word == "update_fw") return updateFw(arg(1));
  if (word == "update_hid") return updateHid(arg(1));
  if (word == "update_param") return updateParam(arg(1));
  if (word == "get_crc") {
    *used = 1;
    return getCrc(arg(1));
  }
  if (word == "up") {
    // The path is the command's own argument, never a command word of its own.
    *used = 1;
    return upgrade(arg(1));
  }
  return Next::kContinue;  // no command: skipped
}

// Needs no IC type, so it also works on a controller that the other commands refuse.
Next Context::showRd() {
  if (const auto rd = fetchReportDescriptor(dev_)) print("%s", dumpReportDescriptor(*rd).c_str());
  return Next::kStop;
}

Next Context::getFrame() {
  if (serial()) {
    serial()->dumpFrames();
    return Next::kStop;
  }
  if (ic_ == kIc239) {
    doesntSupport();
  } else {
    notSupported();
  }
  print("Get frame data\n");
  return Next::kStop;
}

Next Context::readReg(RegSpace space, const char* bankArg, const char* addrArg) {
  if (!known()) {
    notSupported();
    return Next::kContinue;
  }
  // atoi reads decimal only: bank 16 is typed as 16 and printed as 10, while 0x10 would be read as
  // 0.
  const int bank = std::atoi(bankArg);
  const int addr = std::atoi(addrArg);
  // The access uses the low 8 bits, but the line printed shows the whole number: 300 reads bank
  // 0x2c and prints 12c.
  const auto b = static_cast<std::uint8_t>(bank);
  const auto a = static_cast<std::uint8_t>(addr);
  if (space == RegSpace::kSystem) {
    print("sys bank= %02x, addr= %02x, vaule %04x\n", bank, addr, updater()->readSysReg(b, a));
  } else {
    print("user bank= %02x, addr= %02x, vaule %02x\n", bank, addr, updater()->readUserReg(b, a));
  }
  return Next::kContinue;
}

Next Context::writeReg(RegSpace space, const char* bankArg, const char* addrArg, const char* valueArg) {
  const int bank = std::atoi(bankArg);
  const int addr = std::atoi(addrArg);
  const int value = std::atoi(valueArg);
  if (serial()) {
    const auto b = static_cast<std::uint8_t>(bank);
    const auto a = static_cast<std::uint8_t>(addr);
    const auto v = static_cast<std::uint8_t>(value);
    if (space == RegSpace::kSystem) {
      serial()->writeSysReg(b, a, v);
    } else {
      serial()->writeUserReg(b, a, v);
    }
  } else if (ic_ == kIc239) {
    doesntSupport();
  } else {
    notSupported();
  }
  // Repeats the request as it was typed. It is printed for types that got no write too, so it does
  // not show that a register took the value.
  if (space == RegSpace::kSystem) {
    print("write sys bank= %02x, addr= %02x, vaule %04x\n", bank, addr, value);
  } else {
    print("write user bank= %02x, addr= %02x, vaule %02x\n", bank, addr, value);
  }
  return Next::kContinue;
}

Next Context::batchRead(RegSpace space, const char* bankArg, const char* countArg, const char* loopArg) {
  if (serial()) {
    // The last argument is a flag: a nonzero number turns it on, and text that is not a number
    // counts as 0.
    serial()->batchRead(space, std::atoi(bankArg), std::atoi(countArg), std::atoi(loopArg) != 0);
  } else if (ic_ == kIc239) {
    doesntSupport();
  } else {
    notSupported();
  }
  return Next::kContinue;
}

Next Context::updateFw(const char* path) {
  if (!path) {
    print("Please provide firmware path.\n");
    return Next::kStop;
  }
  if (!known()) {
    notSupported();
    return Next::kStop;
  }
  UpdaterBase& u = *updater();
  // The result is printed but not tested. A failed read leaves the image empty, and the write step
  // and the reset still run.
  const bool res = readRawFirmware(path, u.firmware, dev_.out, dev_.err);
  print("Read firmware file, res = %d\n", res);
  if (ic_ == kIc239) {
    vrm610_->writeFirmware(true);
  } else {
    serial()->writeFirmware(true);
  }
  // Lets go of the image once the write step is over, whether or not it worked.
  u.dropFirmware();
  if (!reset(0)) print("\tReset failed.\n");
  return Next::kStop;
}

Next Context::updateHid(const char* path) {
  if (!path) {
    print("Please provide hid descriptor file path.\n");
    return Next::kStop;
  }
  // The text images exist for 0x239 only, so the other known types are turned away here as well.
  if (ic_ != kIc239) {
    notSupported();
    return Next::kStop;
  }
  const bool res = readHidDescriptorFile(path, vrm610_->hid, dev_.out, dev_.err);
  print("Read firmware file, res = %d\n", res);
  // Runs after a failed read too, with an empty image. Unlike update_fw, this command does not
  // reset the controller itself afterwards.
  vrm610_->writeHidDesc();
  vrm610_->dropHidDesc();
  return Next::kStop;
}

Next Context::updateParam(const char* path) {
  if (!path) {
    print("Please provide parameter file path.\n");
    return Next::kStop;
  }
  if (ic_ != kIc239) {
    notSupported();
    return Next::kStop;
  }
  // Handled like the HID descriptor: the result is only printed, and the write step follows with
  // whatever image the reader left.
  const bool res = readParameterFile(path, vrm610_->parameter, dev_.out, dev_.err);
  print("Read parameter file, res = %d\n", res);
  vrm610_->writeParameter();
  vrm610_->dropParameter();
  return Next::kStop;
}

Next Context::getCrc(const char* kindArg) {
  if (!kindArg) {
    print("Please provide which crc parameter you want.\n");
    return Next::kStop;
  }
  if (!known()) {
    notSupported();
    return Next::kContinue;
  }
  // An argument other than exactly 1, 2 or 3 asks for kind 0.
  int kind = 0;
  if (std::strcmp(kindArg, "1") == 0) kind = 1;
  if (std::strcmp(kindArg, "2") == 0) kind = 2;
  if (std::strcmp(kindArg, "3") == 0) kind = 3;
  // The other known types print nothing here, and the sequence goes on with the next word.
  if (ic_ == kIc255) vrq625_->reportCrc(kind);
  return Next::kContinue;
}

Next Context::upgrade(const char* path) {
  if (!path) {
    print("Please provide firmware file path.\n");
    return Next::kStop;
  }
  print("=== Start upgrade ===\n");
  if (!known()) {
    notSupported();
    return Next::kStop;
  }
  UpdaterBase& u = *updater();
  // Read into a local set first, so the updater receives images only when the whole file was read.
  UpgradeImages images;
  const bool res = readUpgradeFile(ic_, path, images, dev_.out, dev_.err);
  print("Read upgrade file, res = %d\n", res);
  // Unlike update_fw, a failed read ends the command here, before the controller is reset or
  // written.
  if (!res) {
    print("\tFailed to read upgrade file.\n");
    return Next::kStop;
  }
  u.firmware = std::move(images.firmware);
  u.parameter = std::move(images.parameter);
  u.hid = std::move(images.hid);
  print("=== Reset to HW Mode ===\n");
  // The flash is written only in hardware mode, so without this reset the upgrade is not started.
  if (!reset(1)) {
    print("\tReset failed.\n");
    return Next::kStop;
  }
  bool ok;
  if (ic_ == kIc239) {
    ok = vrm610_->upgrade();
  } else {
    ok = ic_ == kIc255 ? vrq625_->upgrade() : vrq643_->upgrade();
    u.dropFirmware();
    u.dropParameter();
  }
  // A failed upgrade is reported but does not return, so that the reset below still takes the
  // controller out of hardware mode.
  if (!ok) print("\tFailed to upgrade.\n");
  print("=== Reset to Regular Mode ===\n");
  if (!reset(0)) {
    print("\tReset failed.\n");
    return Next::kStop;
  }
  if (ic_ == kIc255) {
    print("=== The related information reports after bin file updated===\n");
    // Reports each of the four kinds that get_crc offers, after the reset, so the answers come
    // from the controller running in regular mode.
    for (int kind = 0; kind <= 3; ++kind) vrq625_->reportCrc(kind);
    print("The firmware version is %d\n", vrq625_->readUserReg(0, 127));
    print("The parameter version is %d\n", vrq625_->readUserReg(0, 126));
  }
  // Words after the path still run, so "up file get_fwver" upgrades and then shows the version,
  // even when the upgrade step itself failed.
  return Next::kContinue;
}

}  // namespace

int run(int argc, char** argv, touch::HidrawIo& io, touch::Clock& clock, std::FILE* out, std::FILE* err,
        int passLimit) {
  // All state of the run lives in this object, so a later call with another io or clock starts
  // afresh.
  Context context(io, clock, out, err, passLimit);
  return context.main(argc, argv);
}

}  // namespace lumetra
