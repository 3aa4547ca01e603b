/*
 * Turns the command line into option bits and runs the one action they select: update, device
 * report or container report. parse_options returns the bits, with zero meaning that the run ends
 * at once. run then sets up the output layer, checks for root, builds the context and loads the
 * first table stage before it dispatches. The device report opens and identifies the controller,
 * prints either one line of short values or the full listing, and closes the bus again.
 */
#include "panelsmith.h"

#include <getopt.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "container_report.h"
#include "identify.h"
#include "update.h"

namespace panelsmith {
namespace {

void usage(std::FILE* out, const char* program) {
  std::fprintf(out, "%s %s\n", kProgramName, kVersion);
  std::fprintf(out, "\nUsage: %s [OPTIONS] [FW_FILE|SUB-ARGU]\n", program);
  std::fputs("\t-h, --help\tPrint this message\n", out);
  std::fputs("\t-d, --device\ti2c device file associated with the device.\n", out);
  std::fputs("\t-u, --update\tUpdate firmware with verification\n", out);
  std::fputs("\t-f, --no_force\tNot to force updating firmware\n", out);
  std::fputs("\t-b, --no_bind\tNot to rebind driver after firmware updated\n", out);
  std::fputs("\t-r, --no_rpara\tNo need to update the recovery parameter\n", out);
  std::fputs("\t-s, --info\tPrint the info associated with the devcie.\n", out);
  std::fputs("\t-w, --kzf-info\tPrint the info associated with kzf image file.\n", out);
  std::fputs("\t-v, --fw-ver\tRead the fw version from the device.\n", out);
  std::fputs("\t-c, --cfg-cksum\tRead the cfg chksum from the device\n", out);
  std::fputs("\t-i, --hw-id\tRead the hardware id from the device\n", out);
  std::fputs("\t-x, --ext-info\tShow more information\n", out);
  std::fputs("\t-k, --block\tUpdate fw by block\n", out);
}

// Each entry has a null flag pointer, so getopt_long returns the short letter and one switch
// serves both spellings. The zero entry at the end marks the end of the table.
const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},      {"device", required_argument, nullptr, 'd'},
    {"update", required_argument, nullptr, 'u'}, {"no_force", no_argument, nullptr, 'f'},
    {"no_bind", no_argument, nullptr, 'b'},   {"no_rcry", no_argument, nullptr, 'r'},
    {"info", no_argument, nullptr, 's'},      {"kzf-info", required_argument, nullptr, 'w'},
    {"fw-ver", no_argument, nullptr, 'v'},    {"cfg-cksum", no_argument, nullptr, 'c'},
    {"hw-id", no_argument, nullptr, 'i'},     {"ext-info", no_argument, nullptr, 'x'},
    {"block", no_argument, nullptr, 'k'},     {nullptr, 0, nullptr, 0},
};

// The short values of the device report, joined by "_".
int short_values(PanelContext& ctx, const PanelOptions& options) {
  i2cdiscovery::Layer& layer = ctx.layer();
  SystemInfo& info = ctx.sysinfo;
  const std::uint32_t flags = options.option_flags;
  const bool legacy = ctx.bus.legacy_driver;
  // Set once a value has been printed, so that "_" appears only between values: hardware id,
  // firmware version and checksum give three fields with two separators.
  bool printed = false;
  if (flags & OPT_HW_ID) {
    // With a legacy driver the vendor and product ids, four digits each, take the place of the
    // eight-digit hardware id.
    if (legacy) {
      layer.print("%04x%04x", info.vendor_id, info.product_id);
    } else {
      // This one id is reported under another value. The change is made in ctx.sysinfo itself, so
      // later readers see the new value too.
      if (info.hardware_id == 0x01027401) info.hardware_id = 0x01017402;
      layer.print("%08x", info.hardware_id);
    }
    printed = true;
  }
  if (flags & OPT_FW_VER) {
    if (printed) layer.print("_");
    if (info.dev_flags & DEV_GEN_A) {
      // Generation A's version is simply the low 16 bits of the firmware id.
      layer.print("%04x", info.firmware_id & 0xFFFF);
    } else if (info.dev_flags & (DEV_GEN_B_5330 | DEV_GEN_B_5332)) {
      // The id moves up one hex digit and the extra revision fills the gap: firmware id 0x40001234
      // with revision 5 gives 0x2340 | 5, printed as 2345.
      layer.print("%04x", ((info.firmware_id << 4) & 0xFFFF) | (info.gen_b.firmware_revision_ext & 0xF));
    } else if (info.dev_flags & DEV_GEN_C) {
      layer.print("%04x", ((info.firmware_id << 4) & 0xFFFF) | (info.gen_c.firmware_revision_ext & 0xF));
    }
    printed = true;
  }
  if (flags & OPT_CFG_CKSUM) {
    if (printed) layer.print("_");
    if (legacy) {
      // The two XML ids take the place of the checksum here, again as eight digits.
      layer.print("%04x%04x", info.xml_id1, info.xml_id2);
    } else {
      layer.print("%08x", info.config_checksum);
    }
  }
  layer.print("\n");
  return 1;
}

void listing(PanelContext& ctx, const PanelOptions& options) {
  i2cdiscovery::Layer& layer = ctx.layer();
  const SystemInfo& info = ctx.sysinfo;
  layer.print("Vendor_ID: 0x%04x\n", info.vendor_id);
  layer.print("Product_ID: 0x%04x\n", info.product_id);
  layer.print("Firmware_ID: 0x%x\n", info.firmware_id);
  layer.print("Hardware_ID: 0x%x\n", info.hardware_id);
  layer.print("Serial_No: 0x%x\n", info.config_checksum);
  // Tests the high half of the byte: 0x42 is printed with the mark, 0x52 without it.
  if (info.platform_id >> 4 == 4) {
    layer.print("Platform_ID: 0x%x(TC)\n", info.platform_id);
  } else {
    layer.print("Platform_ID: 0x%x\n", info.platform_id);
  }
  layer.print("XmlId1: %x   XmlId2: %x\n", info.xml_id1, info.xml_id2);
  layer.print("Param: phy_x %d, phy_y %d\n", info.phy_x, info.phy_y);
  // What follows depends on the generation, and a controller without a known family bit gets no
  // further lines.
  if (!(options.option_flags & OPT_EXT_INFO)) return;
  if (info.dev_flags & DEV_GEN_A) {
    const GenABlock& a = info.gen_a;
    // Only 2 selects the secondary partition; an unknown partition, 0, is therefore shown as
    // Primary.
    const bool secondary = a.boot_partition == 2;
    layer.print("\nprotocol_version 0x%x\n", a.protocol_version);
    layer.print("firmware_id 0x%x\n", a.firmware_id);
    layer.print("config_size 0x%x\n", a.config_size);
    layer.print("parameter_map_sum 0x%x\n", a.parameter_map_sum);
    layer.print("firmware_revision 0x%x\n", a.firmware_revision);
    layer.print("max_points 0x%x\n", a.max_points);
    layer.print("bytes_per_point 0x%x\n", a.bytes_per_point);
    layer.print("customer_config_id 0x%x\n", a.customer_config_id);
    layer.print("boot_partition: %s", secondary ? "Secondary" : "Primary");
    layer.print("\n\nfastboot_addr: 0x%X\n", a.fastboot_addr);
    layer.print("library_addr: 0x%X\n", a.library_addr);
    // Shows the address for the partition in use; the parameter and clone addresses below follow
    // the same choice.
    layer.print("firmware_image_addr: 0x%X\n", secondary ? a.secondary_firmware_image_addr : a.firmware_image_addr);
    layer.print("parameter_addr: 0x%X\n", secondary ? a.secondary_parameter_addr : a.parameter_addr);
    layer.print("ate_firmware_addr: 0x%X\n", a.ate_firmware_addr);
    layer.print("recovery_addr: 0x%X\n", a.recovery_addr);
    layer.print("param_clone_addr: 0x%X\n", secondary ? a.secondary_param_clone_addr : a.param_clone_addr);
  } else if (info.dev_flags & (DEV_GEN_B_5330 | DEV_GEN_B_5332)) {
    const GenBBlock& b = info.gen_b;
    layer.print("\nMax_points 0x%X\n", b.max_points);
    layer.print("Bytes_per_point 0x%X\n", b.bytes_per_point);
    // The precision keeps the output to eight characters whatever the array holds.
    layer.print("Platform_id %.8s\n", b.platform_id.data());
    layer.print("ProgramFourcc %.4s\n", b.program_fourcc.data());
    layer.print("ProtocolRevision 0x%X\n", b.protocol_revision);
    layer.print("FirmwareRevisionExt 0x%X\n", b.firmware_revision_ext);
    layer.print("PartNumberExt %.8s\n", b.part_number_ext.data());
  } else if (info.dev_flags & DEV_GEN_C) {
    const GenCBlock& c = info.gen_c;
    layer.print("\nMaxTouches 0x%X\n", c.max_touches);
    layer.print("FirmwareRevisionExt 0x%X\n", c.firmware_revision_ext);
    layer.print("Partition 0x%X\n", c.partition);
    layer.print("PartitionFormatRevision 0x%X\n", c.partition_format_revision);
    // Bytes of 0xFF are not printable text, so a part number made up of them is reported in words.
    if (std::all_of(c.part_number.begin(), c.part_number.end(), [](std::uint8_t b) { return b == 0xFF; })) {
      layer.print("PartNumber all 0xFF \n");
    } else {
      // The array has no terminator; the precision of 16 stops the read at its end.
      layer.print("PartNumber %.16s\n", reinterpret_cast<const char*>(c.part_number.data()));
    }
    layer.print("RomSignature ");
    for (std::uint8_t b : c.rom_signature) layer.print("%02X", b);
    layer.print("\n");
    layer.print("ProgramFourcc %.4s\n", c.program_fourcc.data());
  }
}

}  // namespace

std::uint32_t parse_options(int argc, char** argv, PanelOptions* options, std::FILE* out) {
  *options = PanelOptions{};
  options->bus_type = 2;
  // With GNU getopt, 0 restarts the scanner completely, so the function can be called more than
  // once in a process.
  optind = 0;
  opterr = 1;
  int c;
  while ((c = getopt_long(argc, argv, "hd:u:fbrsw:vcixk", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'h':
        usage(out, argv[0]);
        return 0;
      case 'd': {
        // Leading blanks are skipped, as they would otherwise hide the "/dev" prefix from the test
        // below.
        const char* value = optarg;
        while (*value == ' ' || *value == '\t') ++value;
        // A bare name is completed, so "i2c-1" becomes "/dev/i2c-1", while "/dev/i2c-1" stays as
        // it is.
        std::string path = std::strncmp(value, "/dev", 4) == 0 ? value : std::string("/dev/") + value;
        // Measured after the prefix was added, so a bare name has five characters fewer to use.
        if (path.size() > i2cdiscovery::kPathMax) {
          std::fprintf(out, "Device path is too long: %s\n", path.c_str());
          return 0;
        }
        options->device_path = path;
        break;
      }
      case 'u':
        options->option_flags |= OPT_UPDATE;
        // Shared with -w: if both are given, the later one decides the file path, and both bits
        // stay set.
        options->file_path = optarg;
        break;
      case 'f': options->option_flags |= OPT_NO_FORCE; break;
      case 'b': options->option_flags |= OPT_NO_BIND; break;
      case 'r': options->option_flags |= OPT_NO_RCRY; break;
      case 's': options->option_flags |= OPT_INFO; break;
      case 'w':
        options->option_flags |= OPT_KZF_INFO;
        options->file_path = optarg;
        break;
      case 'v': options->option_flags |= OPT_FW_VER; break;
      case 'c': options->option_flags |= OPT_CFG_CKSUM; break;
      case 'i': options->option_flags |= OPT_HW_ID; break;
      // Extended information brings block mode with it, so -x also affects an update.
      case 'x': options->option_flags |= OPT_EXT_INFO | OPT_BLOCK; break;
      case 'k': options->option_flags |= OPT_BLOCK; break;
      // getopt_long has already printed its message for an unknown option; parsing goes on with
      // the rest.
      default: break;
    }
  }
  // GNU getopt moves operands behind the options, so any stray word ends up here. The command line
  // is echoed before the usage text, and nothing is run.
  if (optind < argc) {
    for (int i = 0; i < argc; ++i) std::fprintf(out, "%s ", argv[i]);
    std::fprintf(out, "\n");
    usage(out, argv[0]);
    return 0;
  }
  // Zero is also the result when only -d was given, since a device path sets no bit.
  return options->option_flags;
}

int ksl_device_report(PanelContext& ctx, const PanelOptions& options) {
  if (!ksl_open_device(ctx, options)) return 0;
  // Every return after a successful open has to go through this, or the device would stay open.
  auto close = [&] {
    if (ctx.ops.bus_close) ctx.ops.bus_close(ctx);
  };
  // A controller flagged as ISP has no values to report, so this counts as a failure although
  // opening it succeeded.
  if (ctx.sysinfo.dev_flags & DEV_ISP) {
    close();
    return 0;
  }
  // The short values win over the listing: -s together with -v prints only the version line.
  if (options.option_flags & (OPT_HW_ID | OPT_FW_VER | OPT_CFG_CKSUM)) {
    short_values(ctx, options);
    close();
    return 1;
  }
  listing(ctx, options);
  close();
  return 1;
}

int run(int argc, char** argv, RunEnv& env) {
  PanelOptions options;
  const std::uint32_t flags = parse_options(argc, argv, &options, env.out);
  // Help and bad arguments end here, before the root check, so the usage text is available to
  // everyone.
  if (flags == 0) return 0;
  i2cdiscovery::Layer layer(env.io, env.clock, env.sysfs_root, env.out, env.err);
  layer.verbose = flags & OPT_EXT_INFO;
  layer.headings = flags & OPT_INFO;
  // Left out for the short values, so that their line can be read by a script without a banner in
  // front.
  if (!(flags & (OPT_FW_VER | OPT_CFG_CKSUM | OPT_HW_ID))) layer.print("%s %s\n", kProgramName, kVersion);
  if (!env.root) {
    layer.print("Must be a root to run this program!\n");
    return 0;
  }
  // The context refers to both layer and options, which are declared earlier and so are destroyed
  // after it.
  PanelContext ctx(layer, options);
  if (!ksl_load_ops(&ctx)) {
    layer.print("Load function table failed !\n");
    return 0;
  }
  const std::uint64_t start = i2cdiscovery::ksl_get_time_ms(layer);
  // An update takes precedence: report options given with it do not start a report.
  if (flags & OPT_UPDATE) {
    const int result = ksl_update(ctx, options);
    // The driver is rebound only after an update that returned non-zero and without -b. A failed
    // rebind turns the whole run into a failure, and the elapsed time is then not printed.
    if (result != 0 && !(flags & OPT_NO_BIND) && !i2cdiscovery::ksl_rebind_driver(ctx.bus)) {
      layer.print("Faild to rebind driver !\n");
      return 0;
    }
    layer.print("It takes %ums\n", static_cast<unsigned>(i2cdiscovery::ksl_get_time_ms(layer) - start));
    return result;
  }
  // The device report comes before the container report, so -s with -w prints only the device.
  if (flags & (OPT_INFO | OPT_FW_VER | OPT_CFG_CKSUM | OPT_HW_ID)) return ksl_device_report(ctx, options);
  if (flags & OPT_KZF_INFO) return ksl_kzf_info(ctx, options);
  // Reached when only modifiers such as -f or -k were given, which select no action.
  return 0;
}

}  // namespace panelsmith
