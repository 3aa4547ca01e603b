#include "update.h"

#include <cstring>
#include <vector>

#include "container_report.h"
#include "identify.h"

namespace panelsmith {
namespace {

constexpr unsigned kRestartMs = 2000;
// Generation A keeps its flash address table in the first 4 KiB sector of its 512 KiB flash, whose
// addresses wrap around at the end.
constexpr std::uint32_t kAddressTableSector = 0x1000;
constexpr std::uint32_t kGenAFlashEnd = 0x80000;
// Generation B keeps its recovery firmware from 0x60000 on (the ISP loader starts it at 0x61000).
constexpr std::uint32_t kGenBRecoveryStart = 0x60000;

// True when a generation-A write or erase of this range would reach the address table: a range
// that starts in the table's sector, or one whose end passes the end of the flash and wraps around
// to it (a range starting at the end reaches it whatever its length, as the configuration's first
// erase at the firmware's address would). A sector erase takes the whole sector that holds its
// address, so a range that starts above the table's sector never erases it.
bool reaches_address_table(std::uint32_t address, std::uint32_t length) {
  return address < kAddressTableSector || address >= kGenAFlashEnd || length > kGenAFlashEnd - address;
}

// True when programming this generation-B range would erase or write the recovery firmware. Block
// programming erases the sectors the range covers; sector programming erases 4096 bytes at each
// piece's address, which takes the next sector along too when the address lies inside a sector.
bool reaches_recovery(std::uint32_t address, std::uint32_t length, bool block) {
  const std::uint64_t span = block ? length : (std::uint64_t{length} + 4095) / 4096 * 4096;
  const std::uint64_t erased_end = (address + span + 4095) / 4096 * 4096;
  return address >= kGenBRecoveryStart || erased_end > kGenBRecoveryStart;
}

// Prints the refusal of a chunk address that would reach what the flash must keep.
int refuse_address(PanelContext& ctx, std::uint32_t address) {
  ctx.layer().print("Address can not be %d \n", address);
  return 0;
}

std::uint32_t range_parameter(std::uint32_t address, std::uint32_t length) {
  return ((address / 256) << 16) | ((length / 256) & 0xFFFF);
}

void restart(PanelContext& ctx) {
  ctx.ops.command(ctx, CMD_RESET, 0);
  ctx.layer().print("Reset device ... \n");
  i2cdiscovery::ksl_sleep_ms(ctx.layer(), kRestartMs);
}

bool erase_pass(PanelContext& ctx, const std::vector<Kzf2Chunk>& chunks) {
  Operations& ops = ctx.ops;
  for (const Kzf2Chunk& chunk : chunks) {
    if (std::strcmp(chunk.fourcc, "FERA") != 0) continue;
    const Kzf2Range r = kzf2_erase_range(chunk);
    if (!ops.command(ctx, CMD_UNLOCK, 0) || !ops.command(ctx, CMD_UNPROTECT, range_parameter(r.address, r.length)) ||
        !ops.erase_range(ctx, r.address, r.length)) {
      ops.command(ctx, CMD_PROTECT, 0);
      return false;
    }
  }
  ops.command(ctx, CMD_PROTECT, 0);
  return true;
}

bool program_pass(PanelContext& ctx, const std::vector<Kzf2Chunk>& chunks) {
  Operations& ops = ctx.ops;
  bool ok = true;
  for (const Kzf2Chunk& chunk : chunks) {
    if (std::strcmp(chunk.fourcc, "FBIN") != 0) continue;
    const Kzf2Program p = kzf2_program(chunk);
    const std::vector<std::uint8_t> payload(p.payload.begin(), p.payload.end());
    if (!ops.command(ctx, CMD_UNLOCK, 0)) {
      ctx.layer().print("unlock fail");
      ok = false;
      break;
    }
    if (!ops.command(ctx, CMD_UNPROTECT, range_parameter(p.program.address, p.program.length)) ||
        !ops.erase_range(ctx, p.erase.address, p.erase.length)) {
      ok = false;
      break;
    }
    ctx.layer().print("Use 4k program\n");
    if (!ops.erase_range(ctx, p.erase.address, p.erase.length) ||
        !ops.write_flash(ctx, payload.data(), p.program.address, p.program.length)) {
      ok = false;
      break;
    }
  }
  ops.command(ctx, CMD_PROTECT, 0);
  return ok;
}

// The checksum pass: false when a range could not be summed (which ends the pass) or a sum differs
// from the container's.
bool checksum_pass(PanelContext& ctx, const std::vector<Kzf2Chunk>& chunks) {
  Operations& ops = ctx.ops;
  bool ok = true;
  for (const Kzf2Chunk& chunk : chunks) {
    if (std::strcmp(chunk.fourcc, "FSUM") != 0) continue;
    const Kzf2Checksum sum = kzf2_checksum(chunk);
    std::uint32_t value = sum.seed;
    bool summed = true;
    if (!sum.ranges.empty()) {
      summed = ops.command(ctx, CMD_UNLOCK, 0) != 0;
      for (const Kzf2Range& r : sum.ranges) {
        if (!summed) break;
        std::uint32_t next = 0;
        summed = ops.flash_checksum(ctx, &next, r.address, r.length, value) != 0;
        value = next;
      }
    }
    if (!summed) return false;
    if (value == sum.expected) {
      ctx.layer().print("Checksum psss! (0x%x)\n", value);
    } else {
      ctx.layer().print("Checksum fails. checksum is 0x%x but Expected 0x%x \n", value, sum.expected);
      ok = false;
    }
  }
  return ok;
}

// The end of a "KSZF" update: close, free, and the status.
int finish(PanelContext& ctx, int status) {
  if (ctx.ops.bus_close) ctx.ops.bus_close(ctx);
  if (!image_free(ctx.image)) {
    ctx.layer().verbose_print("Close input file error");
    status = 0;
  }
  return status;
}

}  // namespace

int ksl_check_version(PanelContext& ctx, const PanelOptions&, const SystemInfo& info, const KzfChunk& fw) {
  i2cdiscovery::Layer& layer = ctx.layer();
  const std::uint32_t family = (fw.version >> 12) & 0xF;
  if (((info.firmware_id >> 12) & 0xF) != family) {
    layer.print("This firmware is not matched with this chip, fwid(%x), chip_id(%x)\n", info.firmware_id, family);
    return 0;
  }
  const std::uint32_t type = fw.device_type >> 24;
  if (((info.dev_flags & DEV_GEN_B_5330) && type != 0x31) || ((info.dev_flags & DEV_GEN_B_5332) && type != 0x32)) {
    layer.print("The device type is not matched with this firmware (%x)\n", info.firmware_id);
    return 0;
  }
  layer.verbose_print("The firmware vession: dev %x, kzf %x\n", info.firmware_id, fw.version);
  const std::uint32_t device_revision = info.firmware_id & 0xFFF;
  return device_revision != 0xFFF && device_revision >= (fw.version & 0xFFF) ? 2 : 1;
}

int ksl_program_named_chunk(PanelContext& ctx, const char* name, std::uint32_t kind, std::uint32_t flags,
                            const KzfChunk* chunk) {
  KzfChunk found;
  if (!chunk) {
    if (!image_get_chunk(ctx.image.get(), kind, &found)) return 1;
    chunk = &found;
  }
  i2cdiscovery::Layer& layer = ctx.layer();
  layer.print("\n[%s] programming ....\n", name);
  if (ctx.ops.program_chunk && ctx.ops.program_chunk(ctx, *chunk, flags)) {
    layer.print("[%s] chunk program : pass...\n", name);
    return 1;
  }
  char line[64];
  std::snprintf(line, sizeof line, "[%s] Write chunk error", name);
  layer.verbose_print("%s", line);
  return 0;
}

int ksl_program_kzf2(PanelContext& ctx, const Kzf2Image& image) {
  if (!ctx.ops.command || !ctx.ops.erase_range || !ctx.ops.write_flash || !ctx.ops.flash_checksum) return 0;
  const std::vector<Kzf2Chunk> chunks = kzf2_chunks(image);
  if (!erase_pass(ctx, chunks)) return 0;
  if (!program_pass(ctx, chunks)) return 0;
  const bool sums = checksum_pass(ctx, chunks);
  restart(ctx);
  return sums ? 1 : 0;
}

int ksl_update(PanelContext& ctx, const PanelOptions& options) {
  i2cdiscovery::Layer& layer = ctx.layer();
  if (!ksl_open_device(ctx, options)) {
    layer.print("Kqt controller not found !\n");
    return finish(ctx, 0);
  }
  const SystemInfo& info = ctx.sysinfo;
  if (info.dev_flags & DEV_GEN_C) {
    Kzf2Image image;
    const int result = kzf2_read(options.file_path, &image) ? ksl_program_kzf2(ctx, image) : 0;
    layer.print("Operation done!\n");
    return result;
  }
  if (ctx.bus.legacy_driver) {
    layer.print("Not support legacy FW update !\n");
    return finish(ctx, 0);
  }
  const bool generation_a = info.dev_flags & DEV_GEN_A;
  if (generation_a && info.gen_a.boot_partition == 2) {
    layer.print("Not support Secondary boot_partition FW update !\n");
    return finish(ctx, 0);
  }
  if (!ksl_load_image(ctx, options.file_path)) {
    layer.print("Load KZF failed !\n");
    return finish(ctx, 0);
  }
  KzfChunk fw;
  KzfChunk cfg;
  if (!image_get_chunk(ctx.image.get(), kChunkFirmware, &fw)) {
    layer.print("Not found fw chunk !\n");
    return finish(ctx, 0);
  }
  if (!image_get_chunk(ctx.image.get(), kChunkConfig, &cfg)) {
    layer.print("Not found cfg chunk !\n");
    return finish(ctx, 0);
  }
  if (fw.version == 0) {
    layer.print("Kzf fw version is null!\n");
    return finish(ctx, 0);
  }
  const int version = ksl_check_version(ctx, options, info, fw);
  if (version == 0) return finish(ctx, 0);
  // The firmware's range is checked before anything is written. In generation A its address is also
  // the sector that the configuration's programming erases first.
  const bool generation_b = info.dev_flags & (DEV_GEN_B_5330 | DEV_GEN_B_5332);
  const bool block = options.option_flags & OPT_BLOCK;
  // What the flash must keep: generation A's address table, generation B's recovery firmware.
  auto reaches_kept = [&](std::uint32_t address, std::uint32_t length) {
    return generation_a ? reaches_address_table(address, length)
                        : generation_b && reaches_recovery(address, length, block);
  };
  if (reaches_kept(fw.address, fw.length)) return finish(ctx, refuse_address(ctx, fw.address));

  const bool no_force = options.option_flags & OPT_NO_FORCE;
  bool write_firmware = true;
  bool reset = true;
  int status = version;
  bool configuration_current = false;
  if (no_force) {
    layer.print("Version checking ....\n");
    status = 1;
    if (version == 2) {
      layer.print("The firmware in controller is most updated!\n");
      write_firmware = false;
    }
    const std::uint32_t container_id = (cfg.attributes & kAttrConfigIdValid) ? cfg.version : 0;
    layer.verbose_print("The config data in dev: %04x, kzf: %04x\n", info.xml_id1, container_id);
    if (container_id == info.xml_id1) {
      layer.print("The cfg in controller is most updated!\n");
      reset = false;
      status = 2;
      configuration_current = true;
    }
  }
  if (!configuration_current) {
    reset = true;
    if (cfg.address != 0) {
      // Every chunk of this step is checked before the first is written: none may reach what the
      // flash must keep. The recovery copy goes where the controller's address table says.
      const bool recovery_copy = generation_a && !(options.option_flags & OPT_NO_RCRY);
      KzfChunk ext;
      const bool have_ext = image_get_chunk(ctx.image.get(), kChunkExtension, &ext);
      if (recovery_copy && reaches_kept(info.gen_a.param_clone_addr, cfg.length))
        return finish(ctx, refuse_address(ctx, info.gen_a.param_clone_addr));
      if (reaches_kept(cfg.address, cfg.length)) return finish(ctx, refuse_address(ctx, cfg.address));
      if (have_ext && reaches_kept(ext.address, ext.length))
        return finish(ctx, refuse_address(ctx, ext.address));
      if (recovery_copy) {
        KzfChunk recovery = cfg;
        recovery.address = info.gen_a.param_clone_addr;
        if (!ksl_program_named_chunk(ctx, "r_config", kChunkConfig, PROG_CHUNK, &recovery)) return finish(ctx, 0);
      }
      KzfChunk config = cfg;
      config.device_type = fw.address;
      if (!ksl_program_named_chunk(ctx, "config", kChunkConfig, PROG_CHUNK | PROG_ERASE_TEMP, &config)) {
        return finish(ctx, 0);
      }
      if (have_ext && !ksl_program_named_chunk(ctx, "ext bin", kChunkExtension, PROG_CHUNK, &ext)) {
        return finish(ctx, 0);
      }
      write_firmware = true;
      status = 1;
    }
  }
  if (write_firmware) {
    if (!ksl_program_named_chunk(ctx, "firmware", kChunkFirmware, PROG_CHUNK, &fw)) return finish(ctx, 0);
    status = 1;
  }
  if (write_firmware || reset) restart(ctx);
  return finish(ctx, status);
}

}  // namespace panelsmith
