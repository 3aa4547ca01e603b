/*
 * Defines the data that passes between option parsing, discovery, identification and update, and
 * the function table that hides which controller generation is in use. A PanelContext ties them
 * together: the loaders fill its Operations, the probe fills its SystemInfo, and later steps reach
 * bus and chip through both. Nearly all fields start at zero, empty or null, so a value that was
 * not found reads as zero and an operation that was not loaded can be tested for.
 */
#pragma once
// The state of one panelsmith run: the parsed options, the transport, the loaded container, what
// identification found, and the table of operations.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "containers.h"
#include "i2c_discovery.h"

namespace panelsmith {

// Option bits of PanelOptions::option_flags.
inline constexpr std::uint32_t OPT_UPDATE = 0x0001;
// These bits also serve as the result of option parsing, where zero means there is nothing to run.
// Bits such as this one only modify an action and start none by themselves.
inline constexpr std::uint32_t OPT_NO_FORCE = 0x0004;
// Asks for the full device listing and also turns on the family line printed while the firmware id
// is classified.
inline constexpr std::uint32_t OPT_INFO = 0x0008;
// Makes the layer verbose and adds the generation's own block to the listing; it does not request
// the listing itself.
inline constexpr std::uint32_t OPT_EXT_INFO = 0x0010;
inline constexpr std::uint32_t OPT_NO_RCRY = 0x0020;
inline constexpr std::uint32_t OPT_NO_BIND = 0x0040;
inline constexpr std::uint32_t OPT_BLOCK = 0x0080;
inline constexpr std::uint32_t OPT_KZF_INFO = 0x0100;
// This bit and the next two can be combined; their values are printed on one line, and any of them
// takes the place of the full listing.
inline constexpr std::uint32_t OPT_FW_VER = 0x1000;
inline constexpr std::uint32_t OPT_CFG_CKSUM = 0x2000;
inline constexpr std::uint32_t OPT_HW_ID = 0x4000;

// PanelContext keeps only a reference to this structure, so it must outlive the context.
struct PanelOptions {
  std::uint32_t option_flags = 0;
  std::int32_t bus_type = 2;
  std::string file_path;
  std::string device_path;  // at most 63 characters; empty when not given
};

// dev_flags bits.
inline constexpr std::uint32_t DEV_ISP = 0x0001;
// Stands for a firmware id outside the known ranges; the probe still tries generation A and the
// older descriptors.
inline constexpr std::uint32_t DEV_UNKNOWN = 0x0002;
inline constexpr std::uint32_t DEV_GEN_A = 0x0020;
inline constexpr std::uint32_t DEV_GEN_C = 0x0200;
inline constexpr std::uint32_t DEV_GEN_B_5330 = 0x0800;
// Handled together with DEV_GEN_B_5330 when operations are loaded and values printed, though
// classifying a firmware id yields only the 5330 bit.
inline constexpr std::uint32_t DEV_GEN_B_5332 = 0x2000;

// Generation A's device information and flash address table.
struct GenABlock {
  // Above 0x1000006, feature writes count the two length bytes in every phase.
  std::uint32_t protocol_version = 0;
  std::uint32_t firmware_id = 0;
  std::uint32_t reserved = 0;
  std::uint16_t config_size = 0;
  std::uint16_t parameter_map_sum = 0;
  std::uint16_t firmware_revision = 0;
  std::uint8_t max_points = 0;
  std::uint8_t bytes_per_point = 0;
  std::uint32_t customer_config_id = 0;
  int boot_partition = 0;  // 1 primary, 2 secondary, 0 unknown
  std::uint32_t fastboot_addr = 0;
  std::uint32_t library_addr = 0;
  std::uint32_t firmware_image_addr = 0;
  std::uint32_t parameter_addr = 0;
  std::uint32_t ate_firmware_addr = 0;
  std::uint32_t recovery_addr = 0;
  std::uint32_t param_clone_addr = 0;
  // The three secondary addresses replace their primary counterparts in the listing when
  // boot_partition is 2; the remaining addresses have no second version.
  std::uint32_t secondary_firmware_image_addr = 0;
  std::uint32_t secondary_parameter_addr = 0;
  std::uint32_t secondary_param_clone_addr = 0;
};

// Generation B's fields of the 0xF2 reply.
struct GenBBlock {
  std::uint8_t max_points = 0;
  std::uint8_t bytes_per_point = 0;
  // Eight characters and a final zero; the listing also limits its output to eight.
  std::array<char, 9> platform_id{};
  std::array<std::uint8_t, 8> signature{};
  std::uint8_t protocol_revision = 0;
  // The low four bits become the last hex digit of the printed firmware version, as they do for
  // generation C.
  std::uint8_t firmware_revision_ext = 0;
  std::array<char, 5> program_fourcc{};
  std::array<char, 9> part_number_ext{};  // not in any reply: prints as an empty text
};

// Generation C's fields of the 0xF2 reply.
struct GenCBlock {
  std::uint8_t max_touches = 0;
  std::uint8_t firmware_revision_ext = 0;
  std::uint8_t partition = 0;
  std::uint8_t partition_format_revision = 0;
  // Sixteen bytes with no room for a final zero, so printing needs an explicit limit. All bytes
  // 0xFF is shown as a case of its own.
  std::array<std::uint8_t, 16> part_number{};
  std::array<std::uint8_t, 8> rom_signature{};
  std::array<char, 5> program_fourcc{};
};

// Room for either source of the block: generation A copies at most 46 bytes and the string
// descriptor delivers at most 38.
inline constexpr std::size_t kParamBlockSize = 64;

// The probe fills a local copy and assigns it whole, so the structure has to stay plainly
// copyable.
struct SystemInfo {
  std::uint32_t dev_flags = 0;
  std::uint32_t vendor_id = 0;
  std::uint32_t product_id = 0;
  // The top four bits carry the chip family, and the low 16 bits supply the printed version.
  std::uint32_t firmware_id = 0;
  std::uint32_t hardware_id = 0;
  // The listing shows this value as Serial_No, the short report as the configuration checksum.
  std::uint32_t config_checksum = 0;
  std::array<std::uint8_t, kParamBlockSize> params{};  // the parameter block
  std::uint16_t xml_id1 = 0;
  std::uint16_t xml_id2 = 0;
  std::uint16_t phy_x = 0;
  std::uint16_t phy_y = 0;
  std::array<std::uint16_t, 4> param_extra{};
  // A high half of 4, that is 0x40 to 0x4F, gets the mark (TC) in the listing.
  std::uint8_t platform_id = 0;
  GenABlock gen_a;
  GenBBlock gen_b;
  GenCBlock gen_c;
};

// Command numbers of the `command` operation.
inline constexpr int CMD_RESET = 1;
// The numbers are passed to whichever generation's `command` was loaded, so they must mean the
// same to all of them.
inline constexpr int CMD_ENTER_PROGRAM = 2;
inline constexpr int CMD_LEAVE_PROGRAM = 3;
inline constexpr int CMD_SET_MODE = 5;
inline constexpr int CMD_LOCK = 16;
inline constexpr int CMD_UNLOCK = 17;
inline constexpr int CMD_CHIP_ERASE = 18;
inline constexpr int CMD_ERASE_4K = 19;
inline constexpr int CMD_ERASE_64K = 20;
inline constexpr int CMD_ERASE_32K = 21;
inline constexpr int CMD_PROTECT = 22;
inline constexpr int CMD_UNPROTECT = 23;

// Program flags of `program_chunk`.
inline constexpr std::uint32_t PROG_CHUNK = 0x0002;
inline constexpr std::uint32_t PROG_ERASE_TEMP = 0x0400;

// Needed ahead of the table: its signatures name the context, which in turn holds the table by
// value.
struct PanelContext;

// The table of operations, filled in stages.
struct Operations {
  // Bus.
  int (*bus_discover)(PanelContext&) = nullptr;
  // Opening a device calls choice, path copy, open and probe in this order, each only if the one
  // before it succeeded.
  int (*bus_copy_path)(PanelContext&) = nullptr;
  int (*bus_open)(PanelContext&) = nullptr;
  int (*bus_close)(PanelContext&) = nullptr;
  int (*bus_probe)(PanelContext&, SystemInfo*) = nullptr;
  // Chip.
  int (*program_chunk)(PanelContext&, const KzfChunk&, std::uint32_t flags) = nullptr;
  int (*write_flash)(PanelContext&, const std::uint8_t* data, std::uint32_t address, std::uint32_t length) = nullptr;
  int (*flash_checksum)(PanelContext&, std::uint32_t* result, std::uint32_t address, std::uint32_t length,
                        std::uint32_t seed) = nullptr;
  int (*command)(PanelContext&, int number, std::uint32_t parameter) = nullptr;
  // Null for generations A and B, so test it before calling.
  int (*erase_range)(PanelContext&, std::uint32_t address, std::uint32_t length) = nullptr;
  // Container.
  std::unique_ptr<KzfImage> (*image_open)(const std::string&) = nullptr;
  int (*image_free)(std::unique_ptr<KzfImage>&) = nullptr;
  int (*image_get_chunk)(const KzfImage*, std::uint32_t, KzfChunk*) = nullptr;
  // Loaders.
  int (*load_bus_ops)(std::int32_t bus_type, Operations&) = nullptr;
  // Called with the context's own table as second argument, so the loader changes the table it is
  // called through.
  int (*load_chip_ops)(PanelContext&, Operations&) = nullptr;
};

struct PanelContext {
  // The layer and the options are borrowed from the caller and must live longer than the context.
  PanelContext(i2cdiscovery::Layer& layer, const PanelOptions& options) : bus(layer), options(options) {}

  i2cdiscovery::Layer& layer() { return bus.layer; }

  i2cdiscovery::KslTransport bus;
  std::string image_path;  // the container's path, whole
  // Owned here and released with the context, unless image_free has dropped it before.
  std::unique_ptr<KzfImage> image;
  SystemInfo sysinfo;
  const PanelOptions& options;
  Operations ops;
  // Generation A's report functions, installed by its identification and chip loader.
  int (*set_report)(PanelContext&, const std::uint8_t*, std::size_t) = nullptr;
  int (*get_report)(PanelContext&, std::uint8_t*, std::size_t) = nullptr;
};

}  // namespace panelsmith
