// The update action over the simulated controllers of all three generations.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "chip_test_support.h"
#include "container_builder.h"
#include "sim_gen_a.h"
#include "sim_gen_b.h"
#include "sim_gen_c.h"
#include "test_support/temp_dir.h"
#include "update.h"

namespace panelsmith {
namespace {

using namespace panelsmith::testing;

// Builds update containers in memory, runs ksl_update on them against simulated controllers and
// checks what reached the simulated flash. A container goes from kszf_of or kzf2 through
// UpdateTest::update, which stores it as a file, attaches the simulator and returns the update's
// status. The tests then read the simulator's flash, erase list, protection words and restart
// count, and the text that the context printed. Generation A and B rules are tables of cases run
// by one parameterized body each; generation C has its own fixture for the erase, program and
// checksum passes. Printed text and option flags carry over between updates within one test, so
// looped tests remember where their own output starts.
const Bytes kFirmware = pattern(6000, 1);
// 512 bytes is 0x200, so a copy at 0x7FE00 ends exactly at the 0x80000 flash end, while one at
// 0x7FF00 passes it by 0x100.
const Bytes kConfig = pattern(512, 2);

// The defaults describe an update that generation A accepts and writes in full; a case overrides
// just the fields it is about. The firmware takes 0x2000 to 0x376F, clear of the recovery copy at
// 0x5000 and the configuration at 0x6000.
struct Container {
  std::uint32_t fw_address = 0x2000;
  // Bits 12 to 15 are the family (3) and the low 12 bits the revision (0x124), one above the 0x123
  // of the simulated generation A controller. A revision equal to or below the device's counts as
  // current.
  std::uint32_t fw_version = 0x3124;
  // The top byte is compared with the controller's model in generation B, 0x31 or 0x32; generation
  // A ignores it.
  std::uint32_t fw_device_type = 0;
  std::uint32_t cfg_address = 0x6000;
  std::uint32_t cfg_version = 0x2222;
  // Without this attribute the update takes the configuration id as 0, whatever cfg_version says.
  std::uint32_t cfg_attributes = kAttrConfigIdValid;
  std::uint32_t ext_address = 0;  // with ext_length, an extension chunk
  // Zero means no extension chunk at all, which lets ext_address 0 with a length stand for a real
  // chunk at address 0.
  std::uint32_t ext_length = 0;
};

// The longest extension a case may ask for: ext_length takes a prefix of these bytes, so a larger
// value would read past their end.
const Bytes kExtension = pattern(8192, 3);

// The chunks carry their addresses unchecked, so a case can ask for ranges that the update must
// refuse.
Bytes kszf_of(const Container& c) {
  std::vector<Chunk> chunks = {{"FRWR", descriptor(c.fw_address, kFirmware, c.fw_version, 0, c.fw_device_type)},
                               {"CNFG", descriptor(c.cfg_address, kConfig, c.cfg_version, c.cfg_attributes)}};
  if (c.ext_length) {
    chunks.push_back({"BTXE", descriptor(c.ext_address, Bytes(kExtension.begin(), kExtension.begin() + c.ext_length))});
  }
  return kszf(chunks);
}

// Gives each test its own directory, context and options, plus helpers to run an update and
// inspect the result.
class UpdateTest : public ChipTest {
 protected:
  // Returns ksl_update's status: 0 for refused or failed, 1 for done, 2 when OPT_NO_FORCE finds
  // the configuration current and no firmware needs writing. The flags are or-ed into the options
  // and stay set for later calls in the same test.
  int update(touch::testing::SimI2cDevice& device, const Bytes& file, std::uint32_t flags = 0) {
    write_file(dir.file("fw.bin"), file);
    options.file_path = dir.file("fw.bin");
    options.option_flags |= flags;
    attach(device);
    return ksl_update(ctx, options);
  }
  // Answers false for a range outside the flash instead of reading past it. An empty payload is
  // held at any address up to the flash size, so a case without an extension passes.
  static bool holds(const Bytes& flash, std::uint32_t address, const Bytes& payload) {
    // The address is compared first, so the subtraction cannot wrap around for an address such as
    // 0xFFFFF000.
    return address <= flash.size() && payload.size() <= flash.size() - address &&
           std::equal(payload.begin(), payload.end(), flash.begin() + address);
  }
  // The protection words sent, whether or not the controller took them.
  static std::vector<std::uint16_t> sent_protections(const SimHidDevice& sim) {
    std::vector<std::uint16_t> words;
    for (const Bytes& r : sim.set_reports) {
      // The word follows the two leading bytes, low byte first: 0x34, 0x12 gives 0x1234. The size
      // check keeps shorter reports from being read past their end.
      if (r.size() >= 4 && r[0] == 0x06 && r[1] == 0xD4) words.push_back(static_cast<std::uint16_t>(r[2] | r[3] << 8));
    }
    return words;
  }
  // Erased flash reads 0xFF. The range is not checked here, so the caller must keep address + n
  // within the flash.
  static bool blank(const Bytes& flash, std::uint32_t address, std::size_t n) {
    return std::all_of(flash.begin() + address, flash.begin() + address + n, [](std::uint8_t b) { return b == 0xFF; });
  }

  test_support::TempDir dir{"panelsmith_update"};
};

// One row of the generation A table: the container, the options and the controller's state, then
// the expected outcome.
struct GenACase {
  // Becomes part of the test's name, so it must be unique in the table and use letters, digits and
  // underscores.
  const char* name;
  Container container;
  std::uint32_t flags;
  // Runs before the update to change the simulated controller; nullptr keeps its defaults. A
  // lambda converts to this pointer only when it captures nothing.
  void (*setup)(SimGenA&);
  int status;
  bool firmware;   // the firmware was written
  bool config;     // the configuration was written
  // Looked for at 0x5000, the default place of the copy. A case whose address table moves the copy
  // elsewhere expects false here even when the copy is written, and relies on its printed line.
  bool recovery;   // the recovery copy was written
  int resets;
  // Text that must appear somewhere in the output; nullptr skips the check.
  const char* line;
};

// With OPT_NO_FORCE, a differing configuration gets the firmware rewritten even if current,
// because programming the configuration first erases the firmware's first sector. A configuration
// at address 0 is not written, yet the controller restarts and the status is 1. Device revision
// 0xFFF counts as older than any container's. Address table entries are in units of 256 bytes: a
// seventh entry of 0x0F puts the recovery copy at 0xF00, the 3840 in the refusal.
const GenACase kGenACases[] = {
    {"SameRevisionIsWrittenWithoutNoForce", {.fw_version = 0x3123}, 0, nullptr, 1, true, true, true, 1,
     "[firmware] chunk program : pass...\n"},
    {"NoForceEverythingCurrent", {.fw_version = 0x3123, .cfg_version = 0x1111}, OPT_NO_FORCE, nullptr, 2, false,
     false, false, 0, "The cfg in controller is most updated!\n"},
    {"NoForceConfigurationDiffers", {.fw_version = 0x3123}, OPT_NO_FORCE, nullptr, 1, true, true, true, 1,
     "The firmware in controller is most updated!\n"},
    {"NoForceConfigurationAtAddressZero", {.fw_version = 0x3123, .cfg_address = 0}, OPT_NO_FORCE, nullptr, 1, false,
     false, false, 1, "Reset device ... \n"},
    {"NoForceNewerFirmwareSameConfiguration", {.cfg_version = 0x1111}, OPT_NO_FORCE, nullptr, 1, true, false, false,
     1, nullptr},
    {"ConfigurationIdWithoutItsAttributeIsZero", {.fw_version = 0x3123, .cfg_version = 0x1111, .cfg_attributes = 0},
     OPT_NO_FORCE, nullptr, 1, true, true, true, 1, nullptr},
    {"NoRecoveryCopy", {}, OPT_NO_RCRY, nullptr, 1, true, true, false, 1,
     "\n[config] programming ....\nstart 4k chunk program ...\n"},
    {"FamilyMismatch", {.fw_version = 0x4124}, 0, nullptr, 0, false, false, false, 0,
     "This firmware is not matched with this chip, fwid(30003123), chip_id(4)\n"},
    {"DeviceRevision0xFFFIsOlder", {.fw_version = 0x3001, .cfg_version = 0x1111}, OPT_NO_FORCE,
     [](SimGenA& a) { a.firmware_id = 0x30003FFF; }, 1, true, false, false, 1, nullptr},
    {"FirmwareAtAddressZeroWritesNothing", {.fw_address = 0}, 0, nullptr, 0, false, false, false, 0,
     "Address can not be 0 \n"},
    {"SecondaryBootPartition", {}, 0,
     [](SimGenA& a) {
       // Together with the info byte below, this makes the identified boot partition 2, which
       // ksl_update refuses before it loads the container.
       a.set_protocol_version(0x01010000);
       a.info[30] = 0xB2;
     },
     0, false, false, false, 0, "Not support Secondary boot_partition FW update !\n"},
    {"BlockProgramming", {}, OPT_BLOCK, nullptr, 1, true, true, true, 1, "Chunk program begin ...\n"},
    // A recovery copy in the first sector would erase the address table: refused before anything is
    // written, as a firmware address of 0 is.
    {"RecoveryCopyAtAddressZeroWritesNothing", {}, 0,
     [](SimGenA& a) { a.set_table({0x01, 0x10, 0x20, 0x60, 0x70, 0x78, 0x00, 0x40}); }, 0, false, false, false, 0,
     "Address can not be 0 \n"},
    {"RecoveryCopyInTheTablesSectorWritesNothing", {}, 0,
     [](SimGenA& a) { a.set_table({0x01, 0x10, 0x20, 0x60, 0x70, 0x78, 0x0F, 0x40}); }, 0, false, false, false, 0,
     "Address can not be 3840 \n"},
    {"NoRecoveryCopyNeedsNoRecoveryAddress", {}, OPT_NO_RCRY,
     [](SimGenA& a) { a.set_table({0x01, 0x10, 0x20, 0x60, 0x70, 0x78, 0x00, 0x40}); }, 1, true, true, false, 1,
     nullptr},
    // No chunk may reach the table's sector either: not the firmware (whose address is also the
    // sector the configuration's programming erases first), not the configuration, not the
    // extension, whether it starts there or wraps around to it; sector or block programming.
    {"FirmwareInTheTablesSectorWritesNothing", {.fw_address = 0x800}, 0, nullptr, 0, false, false, false, 0,
     "Address can not be 2048 \n"},
    {"FirmwareInTheTablesSectorWithoutRecoveryCopy", {.fw_address = 0xF00}, OPT_NO_RCRY, nullptr, 0, false, false,
     false, 0, "Address can not be 3840 \n"},
    {"ConfigurationInTheTablesSectorWritesNothing", {.cfg_address = 0x100}, 0, nullptr, 0, false, false, false, 0,
     "Address can not be 256 \n"},
    {"ExtensionAtAddressZeroWritesNothing", {.ext_address = 0, .ext_length = 256}, 0, nullptr, 0, false, false,
     false, 0, "Address can not be 0 \n"},
    {"ExtensionAtAddressZeroInBlocksWritesNothing", {.ext_address = 0, .ext_length = 256}, OPT_BLOCK, nullptr, 0,
     false, false, false, 0, "Address can not be 0 \n"},
    {"ExtensionWrappingToTheTableWritesNothing", {.ext_address = 0xFFFFF000, .ext_length = 8192}, OPT_NO_RCRY,
     nullptr, 0, false, false, false, 0, "Address can not be -4096 \n"},
    {"ExtensionAboveTheTableIsWritten", {.ext_address = 0x1000, .ext_length = 256}, 0, nullptr, 1, true, true, true,
     1, "[ext bin] chunk program : pass...\n"},
    // Nor may a range pass the end of the 512 KiB flash, whose addresses wrap around to the table;
    // one that ends exactly there is written.
    {"FirmwarePastTheEndWritesNothing", {.fw_address = 0x7F000}, 0, nullptr, 0, false, false, false, 0,
     "Address can not be 520192 \n"},
    {"FirmwarePastTheEndInBlocksWritesNothing", {.fw_address = 0x7F000}, OPT_BLOCK, nullptr, 0, false, false, false,
     0, "Address can not be 520192 \n"},
    {"FirmwareEndingAtTheEndIsWritten", {.fw_address = 0x80000 - 6000}, 0, nullptr, 1, true, true, true, 1,
     "[firmware] chunk program : pass...\n"},
    {"ExtensionPastTheEndWritesNothing", {.ext_address = 0x7F800, .ext_length = 4096}, 0, nullptr, 0, false, false,
     false, 0, "Address can not be 522240 \n"},
    {"ExtensionPastTheEndInBlocksWritesNothing", {.ext_address = 0x7F000, .ext_length = 8192}, OPT_BLOCK, nullptr, 0,
     false, false, false, 0, "Address can not be 520192 \n"},
    {"ExtensionEndingAtTheEndIsWritten", {.ext_address = 0x7E000, .ext_length = 8192}, OPT_BLOCK, nullptr, 1, true,
     true, true, 1, "[ext bin] chunk program : pass...\n"},
    {"ConfigurationAtTheEndWritesNothing", {.cfg_address = 0x80000}, OPT_NO_RCRY, nullptr, 0, false, false, false, 0,
     "Address can not be 524288 \n"},
    {"ConfigurationPastTheEndWritesNothing", {.cfg_address = 0x7FF00}, 0, nullptr, 0, false, false, false, 0,
     "Address can not be 524032 \n"},
    {"RecoveryCopyPastTheEndWritesNothing", {}, 0,
     [](SimGenA& a) { a.set_table({0x01, 0x10, 0x20, 0x60, 0x70, 0x78, 0x7FF, 0x40}); }, 0, false, false, false, 0,
     "Address can not be 524032 \n"},
    {"RecoveryCopyEndingAtTheEndIsWritten", {}, 0,
     [](SimGenA& a) { a.set_table({0x01, 0x10, 0x20, 0x60, 0x70, 0x78, 0x7FE, 0x40}); }, 1, true, true, false, 1,
     "[r_config] chunk program : pass...\n"},
};

class GenAUpdateTest : public UpdateTest, public ::testing::WithParamInterface<GenACase> {};

TEST_P(GenAUpdateTest, DecidesWhatToWrite) {
  const GenACase& c = GetParam();
  SimGenA sim;
  if (c.setup) c.setup(sim);
  // Taken after setup, so a changed address table belongs to the state that must survive.
  const Bytes before = sim.flash;
  EXPECT_EQ(update(sim, kszf_of(c.container), c.flags), c.status) << output();
  EXPECT_EQ(holds(sim.flash, c.container.fw_address, kFirmware), c.firmware) << output();
  if (c.container.cfg_address) {
    EXPECT_EQ(holds(sim.flash, 0x6000, kConfig), c.config);
    EXPECT_EQ(holds(sim.flash, 0x5000, kConfig), c.recovery);
  }
  // Comparing the whole flash also catches a chunk written before a later one was refused, such as
  // a recovery copy ahead of a bad extension address.
  if (!c.firmware && !c.config) {
    EXPECT_EQ(sim.flash, before);
  }
  // The first sector, which holds the address table, survives every update.
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 0x1000, sim.flash.begin()));
  // A refused update leaves no extension to look for, so a zero status skips this check.
  if (c.container.ext_length && c.status) {
    EXPECT_TRUE(holds(sim.flash, c.container.ext_address,
                      Bytes(kExtension.begin(), kExtension.begin() + c.container.ext_length)));
  }
  if (c.config && !(c.flags & OPT_BLOCK)) {
    // The configuration's sector programming first erases the firmware's first sector.
    using Erase = std::pair<std::uint8_t, std::uint32_t>;
    // The position is found rather than fixed, because the recovery copy's own erase comes earlier
    // in the list. For the default container the erase at 0x2000 must stand directly before the
    // one at 0x6000.
    const auto own = std::find(sim.erases.begin(), sim.erases.end(), Erase{0x03, 0x6000});
    // Both assertions must stop the test here: a match at the beginning has no element before it,
    // and a missing match would make the last line compare an unrelated erase.
    ASSERT_NE(own, sim.erases.begin()) << output();
    ASSERT_NE(own, sim.erases.end());
    EXPECT_EQ(*(own - 1), (Erase{0x03, c.container.fw_address}));
  }
  EXPECT_EQ(sim.resets, c.resets);
  if (c.line) {
    EXPECT_NE(output().find(c.line), std::string::npos) << output();
  }
  // Refusals and successes alike leave through finish, which closes the bus and frees the image.
  EXPECT_EQ(ctx.bus.fd, -1);  // closed
  EXPECT_FALSE(ctx.image);    // freed
}

INSTANTIATE_TEST_SUITE_P(GenA, GenAUpdateTest, ::testing::ValuesIn(kGenACases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateTest, GenerationBWritesAndRestarts) {
  SimGenB sim;
  // Family 4 and model byte 0x32 match the simulator's defaults, and both chunks end well below
  // the recovery firmware at 0x60000.
  const Container c{.fw_address = 0x10000, .fw_version = 0x4124, .fw_device_type = 0x32000000, .cfg_address = 0x8000};
  EXPECT_EQ(update(sim, kszf_of(c)), 1) << output();
  EXPECT_TRUE(holds(sim.flash, 0x10000, kFirmware));
  EXPECT_TRUE(holds(sim.flash, 0x8000, kConfig));
  EXPECT_EQ(sim.restarts, 1);
  // The flash must be left locked once the chunks are written.
  EXPECT_EQ(sim.protection, chip::kLockAll);
}

TEST_F(UpdateTest, GenerationBDeviceTypeMismatch) {
  SimGenB sim;
  // The family matches, so the model byte 0x31 is what gets refused. The message shows the
  // controller's firmware id, not the container's version.
  const Container c{.fw_address = 0x10000, .fw_version = 0x4124, .fw_device_type = 0x31000000};
  EXPECT_EQ(update(sim, kszf_of(c)), 0);
  EXPECT_NE(output().find("The device type is not matched with this firmware (40004123)\n"), std::string::npos);
  EXPECT_TRUE(sim.erases.empty());
}

// Tries both models with both type bytes, so a check that accepted or refused everything would
// fail two of the cases.
TEST_F(UpdateTest, GenerationBDeviceTypeFollowsTheModel) {
  struct Case {
    std::array<std::uint8_t, 8> signature;
    std::uint32_t device_type;
    int status;
  };
  const Case cases[] = {
      {kSig5330B, 0x31000000, 1},
      {kSig5330B, 0x32000000, 0},
      {kSig5332A, 0x31000000, 0},
      {kSig5332A, 0x32000000, 1},
  };
  for (const Case& c : cases) {
    SimGenB sim;
    sim.set_signature(c.signature);
    const Container container{.fw_address = 0x10000, .fw_version = 0x4124, .fw_device_type = c.device_type,
                              .cfg_address = 0x8000};
    // Output from earlier cases stays in the buffer; the search starts here so that an old refusal
    // is not taken for this one.
    const std::size_t before = output().size();
    EXPECT_EQ(update(sim, kszf_of(container)), c.status) << std::hex << c.device_type << output();
    // Compares two truths: the refusal must be absent exactly when the status is 1.
    EXPECT_EQ(output().find("The device type is not matched with this firmware (40004123)\n", before) ==
                  std::string::npos,
              c.status == 1);
    EXPECT_EQ(holds(sim.flash, 0x10000, kFirmware), c.status == 1);
  }
}

// Generation B keeps its recovery firmware from 0x60000 on: no chunk may reach it, whether it starts
// there or its end (or, in sectors, the last sector its pieces' erases take) passes 0x60000. Nothing
// is erased or written, the controller is not restarted, and the recovery firmware stays whole. A
// range that ends at 0x60000 is written.
struct GenBCase {
  const char* name;
  Container container;
  const char* refusal;  // in sectors and in blocks; nullptr: written
  // Defaults to the block refusal, so it must stay declared after it. The modes differ for
  // firmware at 0x5E890: its 6000 bytes end exactly at 0x60000 in blocks, but two 4096-byte erases
  // from there reach 0x60890.
  const char* sector_refusal = refusal;
};

const GenBCase kGenBCases[] = {
    {"FirmwareAt0x60000", {.fw_address = 0x60000}, "Address can not be 393216 \n"},
    {"FirmwareEndPassing0x60000", {.fw_address = 0x5F000}, "Address can not be 389120 \n"},
    {"ConfigurationInTheRecoveryFirmware", {.cfg_address = 0x61000}, "Address can not be 397312 \n"},
    {"ConfigurationEndPassing0x60000", {.cfg_address = 0x5FF00}, "Address can not be 392960 \n"},
    {"ExtensionInTheRecoveryFirmware", {.ext_address = 0x61000, .ext_length = 4096}, "Address can not be 397312 \n"},
    {"ExtensionEndPassing0x60000", {.ext_address = 0x5F000, .ext_length = 4100}, "Address can not be 389120 \n"},
    {"ExtensionWrappingAround", {.ext_address = 0xFFFFF000, .ext_length = 8192}, "Address can not be -4096 \n"},
    {"ExtensionEndingAt0x60000", {.ext_address = 0x5E000, .ext_length = 8192}, nullptr},
    {"FirmwareEndingAt0x60000", {.fw_address = 0x60000 - 6000}, nullptr,
     // The last piece's erase at 0x5F890 takes the sector 0x60000 along.
     "Address can not be 387216 \n"},
};

class GenBUpdateTest : public UpdateTest, public ::testing::WithParamInterface<GenBCase> {};

TEST_P(GenBUpdateTest, KeepsTheRecoveryFirmware) {
  // Sectors must come first: update keeps OPT_BLOCK set in the options, so the reverse order would
  // run blocks twice.
  for (const std::uint32_t mode : {0u, static_cast<std::uint32_t>(OPT_BLOCK)}) {
    const GenBCase& c = GetParam();
    Container container = c.container;
    container.fw_version = 0x4124;
    container.fw_device_type = 0x32000000;
    // A default address is taken as not chosen by the case and replaced by one that suits
    // generation B. A row therefore cannot test firmware at 0x2000 or a configuration at 0x6000.
    if (container.fw_address == Container{}.fw_address) container.fw_address = 0x10000;
    if (container.cfg_address == Container{}.cfg_address) container.cfg_address = 0x8000;
    const char* refusal = mode ? c.refusal : c.sector_refusal;
    SCOPED_TRACE(mode ? "blocks" : "sectors");
    SimGenB sim;
    // Without a whole recovery firmware to begin with, the check after the update would prove
    // nothing.
    ASSERT_TRUE(sim.recovery_intact());
    const Bytes before = sim.flash;
    const std::size_t from = output().size();
    EXPECT_EQ(update(sim, kszf_of(container), mode), refusal ? 0 : 1) << output().substr(from);
    EXPECT_TRUE(sim.recovery_intact());
    if (refusal) {
      // The first match must end where the output ends, so the refusal is the last thing printed
      // and no programming message follows it.
      EXPECT_EQ(output().substr(from).find(refusal), output().size() - from - std::strlen(refusal))
          << output().substr(from);
      EXPECT_TRUE(sim.erases.empty());
      EXPECT_TRUE(sim.protections.empty());
      EXPECT_EQ(sim.segments, 0);
      EXPECT_TRUE(sim.flash == before);
      EXPECT_EQ(sim.restarts, 0);
    } else {
      EXPECT_TRUE(holds(sim.flash, container.fw_address, kFirmware));
      EXPECT_TRUE(holds(sim.flash, container.cfg_address, kConfig));
      EXPECT_TRUE(holds(sim.flash, container.ext_address,
                        Bytes(kExtension.begin(), kExtension.begin() + container.ext_length)));
      EXPECT_EQ(sim.restarts, 1);
    }
    EXPECT_EQ(ctx.bus.fd, -1);  // closed
    EXPECT_FALSE(ctx.image);    // freed
  }
}

INSTANTIATE_TEST_SUITE_P(GenB, GenBUpdateTest, ::testing::ValuesIn(kGenBCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The first three containers fail in the order ksl_update checks them: firmware chunk,
// configuration chunk, then a firmware version of 0. The last part needs a missing file, so it
// attaches the controller itself instead of calling update, which would create one.
TEST_F(UpdateTest, MissingChunksAndFiles) {
  const std::pair<Bytes, const char*> cases[] = {
      {kszf({{"CNFG", descriptor(0x6000, kConfig)}}), "Not found fw chunk !\n"},
      {kszf({{"FRWR", descriptor(0x2000, kFirmware, 0x3124)}}), "Not found cfg chunk !\n"},
      {kszf({{"FRWR", descriptor(0x2000, kFirmware, 0)}, {"CNFG", descriptor(0x6000, kConfig)}}),
       "Kzf fw version is null!\n"},
  };
  for (const auto& [file, line] : cases) {
    SimGenA sim;
    EXPECT_EQ(update(sim, file), 0) << line;
    EXPECT_NE(output().find(line), std::string::npos) << line;
    EXPECT_TRUE(sim.erases.empty());
  }
  SimGenA sim;
  attach(sim);
  options.file_path = dir.file("absent.bin");
  EXPECT_EQ(ksl_update(ctx, options), 0);
  EXPECT_NE(output().find("Load KZF failed !\n"), std::string::npos);
}

TEST_F(UpdateTest, NoControllerFound) {
  SimGenA sim;
  // Makes the controller fail identification, so ksl_open_device gives up before the file is read;
  // the default container would otherwise be accepted.
  sim.zero_firmware_ids = 3;
  EXPECT_EQ(update(sim, kszf_of({})), 0);
  EXPECT_NE(output().find("Kqt controller not found !\n"), std::string::npos);
}

// Generation C: the three passes of a "KZF2" container.
class Kzf2UpdateTest : public UpdateTest {
 protected:
  // A nonzero expected_delta shifts the sum stored in the container away from the true one,
  // leaving the payloads intact.
  Bytes container(std::uint32_t expected_delta = 0) {
    const Bytes a = pattern(3000, 4);
    const Bytes b = pattern(200, 5);
    Bytes image(0x2000, 0xFF);
    std::copy(a.begin(), a.end(), image.begin());
    Bytes second(0x1000, 0xFF);
    std::copy(b.begin(), b.end(), second.begin());
    const std::uint16_t s1 = kzf_signature(0x1234, a.data(), a.size());
    // The second signature starts from the first, as checksum_pass seeds each range with the value
    // of the range before it. The expected sum thus covers both ranges in this order.
    const std::uint16_t s2 = kzf_signature(s1, b.data(), b.size());
    first_payload = a;
    second_payload = b;
    // Each pass walks the whole list and picks its own chunk kind. The last sum has no ranges, so
    // its value stays the seed 7 and matches without asking the controller.
    return kzf2({info("v2"), fera(0x10000, 0x2000), fera(0x20000, 0x1000), fbin(0x10000, 0x1000, 0x10000, a),
                 fbin(0x20000, 0x1000, 0x20000, b),
                 fsum(0x1234, s2 + expected_delta, {{0x10000, 3000}, {0x20000, 200}}), fsum(7, 7, {})});
  }
  // Filled by container(), so the payloads can be compared only after that call.
  Bytes first_payload;
  Bytes second_payload;
};

TEST_F(Kzf2UpdateTest, ErasesProgramsSumsAndRestarts) {
  SimGenC sim;
  // Puts old contents under the first payload, so the range does not start out blank.
  std::fill_n(sim.flash.begin() + 0x10000, 0x100, 0x00);
  EXPECT_EQ(update(sim, container()), 1) << output();
  EXPECT_TRUE(holds(sim.flash, 0x10000, first_payload));
  EXPECT_TRUE(holds(sim.flash, 0x20000, second_payload));
  // The 1096 bytes between the payload's end and the end of its 4 KiB sector must stay erased,
  // with no padding or leftovers.
  EXPECT_TRUE(blank(sim.flash, 0x10000 + 3000, 0x1000 - 3000));
  EXPECT_EQ(sim.restarts, 1);
  EXPECT_EQ(sim.protection, chip::kLockAll);
  const std::string text = output();
  EXPECT_NE(text.find("Use 4k program\n"), std::string::npos);
  EXPECT_NE(text.find("Checksum psss! (0x7)\n"), std::string::npos);
  EXPECT_NE(text.find("Reset device ... \nOperation done!\n"), std::string::npos);
  EXPECT_NE(ctx.bus.fd, -1);  // this path leaves the device open
}

// The checksum pass runs after programming, and its result is returned only after the restart. A
// wrong sum therefore gives status 0 with the new contents in flash and the controller restarted.
TEST_F(Kzf2UpdateTest, ChecksumMismatchFailsAfterTheRestart) {
  SimGenC sim;
  EXPECT_EQ(update(sim, container(1)), 0);
  EXPECT_NE(output().find("Checksum fails. checksum is 0x"), std::string::npos);
  EXPECT_EQ(sim.restarts, 1);
  EXPECT_TRUE(holds(sim.flash, 0x20000, second_payload));
}

TEST_F(Kzf2UpdateTest, StuckEraseFailsAndProtectsTheFlashAgain) {
  SimGenC sim;
  // Far longer than the update waits, so the first erase times out. The erase pass then locks the
  // flash and ksl_program_kzf2 returns before programming or restarting.
  sim.erase_ms = 1000000;
  EXPECT_EQ(update(sim, container()), 0);
  // The first range opened, its erase never ended, and the lock-all word followed (which the busy
  // controller did not take).
  ASSERT_EQ(sent_protections(sim).size(), 2u) << output();
  EXPECT_NE(sent_protections(sim)[0], chip::kLockAll);
  EXPECT_EQ(sent_protections(sim)[1], chip::kLockAll);
  EXPECT_EQ(sim.erases.size(), 1u);
  EXPECT_EQ(sim.segments, 0);
  EXPECT_EQ(sim.restarts, 0);
  EXPECT_NE(output().find("ksl_k5350_dev_flash_erase: addr: 10000, size: 2000\n"), std::string::npos);
}

TEST_F(Kzf2UpdateTest, EachRangeIsOpenedByItsWordAndLockedAgain) {
  SimGenC sim;
  // 0x1F000 + 0x2000 reaches past 0x20000: the second word.
  EXPECT_EQ(update(sim, kzf2({fera(0x1F000, 0x2000), fbin(0x30000, 0x1000, 0x30000, pattern(512, 6))})), 1)
      << output();
  // Two pairs, one for the erase pass and one for the program pass: each pass locks once, after
  // its last chunk. With no checksum chunk the third pass succeeds, hence status 1.
  EXPECT_EQ(sim.protections, (std::vector<std::uint16_t>{chip::kW2, chip::kLockAll, chip::kW2, chip::kLockAll}));
}

// Failures of the program pass: no restart, status 0, the flash locked again.
TEST_F(Kzf2UpdateTest, ProgramPassFailures) {
  struct Case {
    const char* name;
    void (*fault)(SimGenC&);
    const char* line;
  };
  // The container has no erase chunk, so the erase pass does nothing to the flash and each fault
  // strikes in the program pass. The write fault comes after both erases, which is why "Use 4k
  // program" is already printed.
  const Case cases[] = {
      {"unlock", [](SimGenC& s) { s.stuck_mode = true; }, "unlock fail"},
      {"erase", [](SimGenC& s) { s.erase_ms = 1000000; }, "ksl_k5350_dev_flash_erase: addr: 30000, size: 1000\n"},
      {"write", [](SimGenC& s) { s.refuse_writes = true; }, "Use 4k program\n"},
  };
  for (const Case& c : cases) {
    SimGenC sim;
    c.fault(sim);
    const std::size_t before = output().size();
    EXPECT_EQ(update(sim, kzf2({fbin(0x30000, 0x1000, 0x30000, pattern(512, 6))})), 0) << c.name;
    EXPECT_NE(output().find(c.line, before), std::string::npos) << c.name << output();
    EXPECT_EQ(sim.restarts, 0) << c.name;
    EXPECT_EQ(sim.segments, 0) << c.name;
    // Guards the back() call below, which needs at least one word.
    ASSERT_FALSE(sent_protections(sim).empty()) << c.name;
    EXPECT_EQ(sent_protections(sim).back(), chip::kLockAll) << c.name;
  }
}

// A range that cannot be summed ends the pass: the later chunk without ranges reports nothing.
TEST_F(Kzf2UpdateTest, UnsummedRangeEndsTheChecksumPass) {
  SimGenC sim;
  // The first range's sum never finishes in time, so the pass returns at once. The container's
  // last chunk needs no controller and would print a checksum line if it were reached. The restart
  // still follows.
  sim.checksum_ms = 1000000;
  EXPECT_EQ(update(sim, container()), 0);
  EXPECT_NE(output().find("ksl_k5350_dev_wait_cmd_end: timeout occured (0)!\nReset device ... \n"), std::string::npos)
      << output();
  EXPECT_EQ(output().find("Checksum"), std::string::npos) << output();
}

TEST_F(Kzf2UpdateTest, MalformedContainerErasesNothing) {
  SimGenC sim;
  Bytes file = container();
  file.push_back(0);  // a byte beyond the last chunk
  // Stores the new size in bytes 4 to 7, low byte first, so the header agrees with the file and
  // the stray byte is the one thing wrong. A size of 0x1234 gives 34 12 00 00.
  for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<std::uint8_t>(file.size() >> (8 * i));
  EXPECT_EQ(update(sim, file), 0);
  EXPECT_TRUE(sim.erases.empty());
  EXPECT_EQ(sim.restarts, 0);
  // Printed whatever the result, so this line does not signal success.
  EXPECT_NE(output().find("Operation done!\n"), std::string::npos);
}

TEST_F(Kzf2UpdateTest, IspLoaderIsProgrammedWithoutModeChanges) {
  SimGenC sim;
  sim.set_fourcc("ISP ");
  // The same fault makes the unlock fail in ProgramPassFailures; success here shows that the
  // loader needs no mode change.
  sim.stuck_mode = true;
  EXPECT_EQ(update(sim, container()), 1) << output();
  EXPECT_TRUE(holds(sim.flash, 0x10000, first_payload));
}

}  // namespace
}  // namespace panelsmith
