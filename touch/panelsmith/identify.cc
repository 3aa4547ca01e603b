/*
 * Fills the operations table stage by stage and works out which controller generation is on the
 * bus. ksl_open_device drives the sequence: bus operations, device choice, path, open, probe, then
 * the chip operations picked from the family bits the probe left in sysinfo. The probe reads the
 * firmware id, tries the matching generation's identification, and falls back to generation A and
 * then to the older descriptors. It collects its findings in a local SystemInfo and hands them
 * over only when one of these succeeds.
 */
#include "identify.h"

#include <algorithm>
#include <cstring>

#include "gen_a.h"
#include "gen_bc.h"
#include "i2c_hid.h"

namespace panelsmith {
namespace {

// Expected at bytes 2-3 of report 0xF4; any other value sends the probe on to the older
// descriptors.
constexpr std::uint16_t kGenAMarker = 0x154F;

// These four adapt transport functions, which know only the bus, to the table's signatures, which
// take the whole context.
int bus_discover(PanelContext& ctx) { return i2cdiscovery::ksl_i2c_choose_device(ctx.bus); }
int bus_copy_path(PanelContext& ctx) { return i2cdiscovery::ksl_i2c_copy_path(&ctx.bus, &ctx.bus.device_path); }
int bus_open(PanelContext& ctx) { return i2cdiscovery::ksl_i2c_open(ctx.bus); }
int bus_close(PanelContext& ctx) { return i2cdiscovery::ksl_i2c_close(ctx.bus); }

// The identifiers that the parameter block carries.
void take_parameter_fields(SystemInfo& info) {
  // The fields lie at fixed offsets 4 to 19, well inside the 64-byte block. A shorter block still
  // gives defined values, since the bytes behind it are zero.
  const std::uint8_t* p = info.params.data();
  info.xml_id1 = le16(p + 4);
  info.xml_id2 = le16(p + 6);
  info.phy_x = le16(p + 8);
  info.phy_y = le16(p + 10);
  for (int i = 0; i < 4; ++i) info.param_extra[i] = le16(p + 12 + 2 * i);
}

// Step 9: report 0xF4 and, with its marker, generation A's identification.
bool probe_generation_a(PanelContext& ctx, SystemInfo& w) {
  // The first byte names the report to fetch, and the same buffer then receives the reply.
  std::uint8_t cfg[56] = {0xF4};
  if (!ksl_i2c_get_feature(ctx, cfg, sizeof cfg)) {
    ctx.layer().print("failed to get i2c cfg\n");
    return false;
  }
  // The transfer also succeeds when the controller answers with another report, so the id has to
  // be checked here.
  if (cfg[0] != 0xF4) {
    ctx.layer().verbose_print("wrong id[0xf4] of fw response: 0x%x\n", cfg[0]);
    return false;
  }
  if (le16(cfg + 2) != kGenAMarker) return false;
  w.dev_flags |= DEV_GEN_A;
  w.platform_id = cfg[5];
  // No more than the reply holds and the parameter block takes.
  const std::size_t count = std::min<std::size_t>({le16(cfg + 12), sizeof cfg - 10, w.params.size()});
  // The block begins at byte 10, and its length at byte 12 is therefore part of what is copied.
  // The reply leaves 56 - 10 = 46 bytes, so a stated length of 60 is cut to 46.
  std::memcpy(w.params.data(), cfg + 10, count);
  take_parameter_fields(w);
  // The descriptor is read again first, and the generation's own identification runs only if that
  // worked.
  return i2c_get_param_hid(ctx, &w) && ksl_k5315_identify(ctx, &w);
}

// Step 10: the device and string descriptors of older controllers.
bool probe_legacy(PanelContext& ctx, SystemInfo* out, SystemInfo& w) {
  std::uint8_t desc[18] = {};
  // The device descriptor serves as a test that the controller answers; its contents are not used.
  // On failure the ISP flag goes straight to the caller's structure, because the working copy is
  // then dropped.
  if (!ksl_i2c_get_desc(ctx, 1, 0, desc, sizeof desc)) {
    out->dev_flags = DEV_ISP;
    ctx.layer().print("Get device desc error !\n");
    return false;
  }
  std::uint8_t params[38] = {};
  const int n = ksl_i2c_get_desc(ctx, 3, 0x81, params, sizeof params);
  if (!n) {
    ctx.layer().print("Get parameters error !\n");
    return false;
  }
  // A generation A attempt may already have filled the block, and a shorter string would leave its
  // tail behind.
  w.params.fill(0);
  std::memcpy(w.params.data(), params, static_cast<std::size_t>(n));
  take_parameter_fields(w);
  w.platform_id = w.params[39];
  return true;
}

}  // namespace

// Has to run before ksl_open_device, which reaches the other two stages through the pointers set
// here.
int ksl_load_ops(PanelContext* ctx) {
  if (!ctx) return 0;
  ctx->ops.image_open = image_open;
  ctx->ops.image_free = image_free;
  ctx->ops.image_get_chunk = image_get_chunk;
  ctx->ops.load_bus_ops = load_bus_ops;
  ctx->ops.load_chip_ops = load_chip_ops;
  return 1;
}

int load_bus_ops(std::int32_t bus_type, Operations& ops) {
  // Another bus type leaves the table untouched.
  if (bus_type != 2) return 0;
  ops.bus_discover = bus_discover;
  ops.bus_copy_path = bus_copy_path;
  ops.bus_open = bus_open;
  ops.bus_close = bus_close;
  ops.bus_probe = ksl_i2c_probe;
  return 1;
}

// Reads the family from ctx.sysinfo, so the probe must have stored its result there first.
int load_chip_ops(PanelContext& ctx, Operations& ops) {
  const std::uint32_t flags = ctx.sysinfo.dev_flags;
  if (flags & DEV_GEN_A) {
    ksl_k5315_install_reports(ctx);
    ops.program_chunk = ksl_k5315_program_chunk;
    ops.write_flash = ksl_k5315_write_flash;
    ops.flash_checksum = ksl_k5315_flash_checksum;
    ops.command = ksl_k5315_command;
    // These generations have no range erase; a caller must test the pointer before using it.
    ops.erase_range = nullptr;
    return 1;
  }
  if (flags & (DEV_GEN_B_5330 | DEV_GEN_B_5332)) {
    ops.program_chunk = ksl_k5330_program_chunk;
    ops.write_flash = ksl_k5330_write_flash;
    ops.flash_checksum = ksl_k5330_flash_checksum;
    ops.command = ksl_k5330_command;
    ops.erase_range = nullptr;
    return 1;
  }
  if (flags & DEV_GEN_C) return load_generation_c_ops(ctx, ops);
  return 0;
}

int ksl_open_device(PanelContext& ctx, const PanelOptions& options) {
  i2cdiscovery::Layer& layer = ctx.layer();
  ctx.bus.bus_type = options.bus_type;
  // The loader receives the very table it was called from and fills in the bus entries used below.
  if (!ctx.ops.load_bus_ops || !ctx.ops.load_bus_ops(ctx.bus.bus_type, ctx.ops)) {
    layer.verbose_print("Get device funcs error");
    return 0;
  }
  if (options.device_path.empty()) {
    if (!ctx.ops.bus_discover(ctx)) {
      layer.verbose_print("Open device error");
      return 0;
    }
  } else {
    i2cdiscovery::ksl_i2c_choose_given_device(ctx.bus, options.device_path);
  }
  if (!ctx.ops.bus_copy_path(ctx)) return 0;
  if (!ctx.ops.bus_open(ctx)) return 0;
  if (!ctx.ops.bus_probe(ctx, &ctx.sysinfo)) {
    layer.verbose_print("Get system info error");
    return 0;
  }
  // With a legacy driver the open counts as complete without chip operations, so their entries are
  // not set here.
  if (ctx.bus.legacy_driver) return 1;
  if (!ctx.ops.load_chip_ops || !ctx.ops.load_chip_ops(ctx, ctx.ops)) {
    layer.verbose_print("Get device private funcs error");
    return 0;
  }
  return 1;
}

// The top four bits select the family: 0x3… is generation A, 0x4… generation B and 0x5… generation
// C. Ids from 0xFFFF0000 up also count as generation A. The text appears only with OPT_INFO; the
// returned bits do not depend on it.
std::uint32_t ksl_classify_firmware_id(PanelContext& ctx, std::uint32_t id) {
  const bool info = ctx.options.option_flags & OPT_INFO;
  auto line = [&](const char* text) {
    if (info) ctx.layer().print("%s", text);
  };
  if (id >> 28 == 3) {
    line("It is KQT5315 or KQT5310 !\n");
    return DEV_GEN_A;
  }
  if (id >= 0xFFFF0000) {
    line("It is KQT5310 recovery fw !\n");
    return DEV_GEN_A;
  }
  if (id >> 28 == 5) {
    line("It is KQT5350 !\n");
    return DEV_GEN_C;
  }
  if (id >> 28 == 4) {
    line("It is KQT5330 alike !\n");
    return DEV_GEN_B_5330;
  }
  return DEV_UNKNOWN;
}

int ksl_i2c_probe(PanelContext& ctx, SystemInfo* out) {
  i2cdiscovery::Layer& layer = ctx.layer();
  if (!out || ctx.bus.fd < 0) {
    layer.print("device ptr is null !\n");
    return 0;
  }
  layer.verbose_print("prepare_i2c_addr %x\n", ctx.bus.i2c_addr);
  SystemInfo w;
  // Raises the phase to at least 2 but keeps a 3, which changes how ksl_i2c_set_feature counts its
  // length field.
  ctx.bus.phase = std::max(ctx.bus.phase, 2);
  // A failure here is only reported; the firmware id is still asked for.
  if (!i2c_get_param_hid(ctx, &w)) layer.print("i2c_get_param_hid fail ! \n");

  std::uint8_t reply[64] = {};
  for (int attempt = 1;; ++attempt) {
    // Cleared on each attempt so that bytes of an earlier reply cannot pass for an id or for the
    // "ISP" mark tested below.
    std::memset(reply, 0, sizeof reply);
    reply[0] = 0xF2;
    // A firmware id of zero counts as no answer, even when the transfer itself worked.
    if (ksl_i2c_get_feature(ctx, reply, sizeof reply) && le32(reply + 1) != 0) break;
    // Provisional: a later attempt that leads to a full identification overwrites it with the
    // working copy.
    out->dev_flags = DEV_ISP;
    layer.verbose_print("Can't get fw id, should be in ISP mode !\n");
    if (std::memcmp(reply + 38, "ISP", 3) == 0) {
      // The loader of a generation-B controller: start its recovery firmware.
      const std::uint32_t model = ksl_k5330_model(reply + 24);
      if (model) ksl_k5330_start_recovery(ctx, model);
    }
    // The third failure ends the probe, but only after the recovery start above has had its turn.
    if (attempt == 3) {
      layer.print("Can't get fw id, should be in ISP mode !\n");
      return 0;
    }
  }
  if (reply[0] != 0xF2) {
    out->dev_flags = DEV_ISP;
    layer.print("Firmware id packet error !\n");
    return 0;
  }
  // The three 32-bit values follow the id byte directly, at offsets 1, 5 and 9.
  w.firmware_id = le32(reply + 1);
  w.hardware_id = le32(reply + 5);
  w.config_checksum = le32(reply + 9);
  w.dev_flags = ksl_classify_firmware_id(ctx, w.firmware_id);

  bool done = false;
  if (w.dev_flags & DEV_GEN_C) {
    done = ksl_k5350_probe(ctx, &w, reply);
  } else if (w.dev_flags & DEV_GEN_B_5330) {
    ksl_k5330_parse_f2(reply, &w.gen_b);
    // ctx.sysinfo otherwise stays unchanged until the probe ends, so this makes the fields visible
    // through the context during ksl_k5330_identify.
    ctx.sysinfo.gen_b = w.gen_b;
    done = ksl_k5330_identify(ctx, &w);
  }
  // Runs for generation A itself, for unknown ids, and when generation B or C could not be
  // identified.
  if (!done) done = probe_generation_a(ctx, w);
  if (!done && !probe_legacy(ctx, out, w)) return 0;
  *out = w;
  return 1;
}

}  // namespace panelsmith
