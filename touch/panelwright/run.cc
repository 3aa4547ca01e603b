// The order of one run: options, information, the operation, the driver rebind, the exit status.

#include <fcntl.h>

#include "panelwright.h"

namespace panelwright {

// Uses the hidraw node an earlier command left open, if there is one. Otherwise it tries
// /dev/hidraw0 to /dev/hidraw9 and takes the first whose vendor is kHidVendor. The first absent
// number ends the search, while a node that exists but does not open is passed over. `ids` is
// written only on success.
int hid_get_rebind_ids(Env& env, OrvanDeviceIds* ids) {
  hidraw_devinfo info{};
  if (env.hid_fd > 0) {
    if (env.hid.get_raw_info(env.hid_fd, &info) < 0) {
      env.debug("failed to get info from %s!\n", env.hid_path.c_str());
      return kErrNoInfo;
    }
    // The kernel's struct holds both ids as signed 16-bit numbers. Without the cast, 0x8001 would
    // widen to 0xFFFF8001 in the 32-bit field.
    ids->vendor_id = static_cast<std::uint16_t>(info.vendor);
    ids->product_id = static_cast<std::uint16_t>(info.product);
    return 0;
  }
  char path[64];
  for (int n = 0; n < 10; ++n) {
    std::snprintf(path, sizeof path, "%s/hidraw%d", "/dev", n);
    if (!env.hid.exists(path)) {
      env.debug("f%s device node not exist!\n", path);
      return kErrNoNode;
    }
    const int fd = env.hid.open(path, O_RDWR | O_DSYNC);
    if (fd < 0) {
      env.debug("failed to open %s!\n", path);
      continue;
    }
    if (env.hid.get_raw_info(fd, &info) < 0) {
      env.debug("failed to get info from %s!\n", path);
      env.hid.close(fd);
      return kErrNoNode;
    }
    env.hid.close(fd);
    if (static_cast<std::uint16_t>(info.vendor) == kHidVendor) {
      ids->vendor_id = kHidVendor;
      ids->product_id = static_cast<std::uint16_t>(info.product);
      return 0;
    }
  }
  return kErrNoNode;
}

int run(int argc, char** argv, Env& env) {
  debug_log = 0;
  OrvanOptions opts;
  OrvanDeviceIds ids;
  if (parse_options(env, argc, argv, &opts) != 0) return 1;

  const std::uint64_t start = env.time_ms();
  const std::uint16_t info_flags = FLAG_INFO | FLAG_FW_VER | FLAG_PID;
  if (opts.op == OP_NONE && !(opts.flags & info_flags)) env.print("%s %s\n", kBanner, kVersion);

  // The information comes before any operation, and a failure here ends the run before the
  // operation and the rebind.
  if (opts.flags & info_flags) {
    const int result = show_info(env, &ids, &opts);
    if (result != 0) return result & 0xFF;
  }

  int result = 0;
  // Starts at a value other than 0xC1, so the bootloader-first order below is taken only when an
  // update has stored that code.
  std::int32_t status = 0x77;
  if (opts.flags & FLAG_DATA_TYPE) {
    result = hid_set_data_type(env, &opts);
    // Only a negative result ends the run here. Another one is replaced by the operation's, or
    // becomes the exit status when no operation was given.
    if (result < 0) return result & 0xFF;
  }
  if (opts.flags & FLAG_SHOW_RD) {
    result = hid_show_report_descriptor(env, &opts);
    if (result < 0) return result & 0xFF;
  }

  switch (opts.op) {
    case OP_I2C_UPDATE:
      result = burn_firmware(env, &ids, &opts);
      break;
    case OP_AHB_READ:
      result = ahb_read_reg(env, &opts);
      break;
    case OP_AHB_WRITE:
      result = ahb_write_reg(env, &opts);
      break;
    case OP_STATUS:
      result = show_status(env, &opts);
      break;
    case OP_HID_UPDATE:
      result = hid_update_main(env, &opts, &ids, &status);
      break;
    case OP_HID_BL_UPDATE:
      result = hid_update_bootloader(env, &opts, &ids, &status);
      break;
    case OP_HID_ALL_UPDATE:
      result = hid_update_main(env, &opts, &ids, &status);
      if (result == 0) {
        result = hid_update_bootloader(env, &opts, &ids, &status);
      } else if (status == 0xC1) {
        // No bootloader yet: it goes first, then the main code.
        result = hid_update_bootloader(env, &opts, &ids, &status);
        // The main code is tried again only once the bootloader update has returned 0.
        if (result == 0) result = hid_update_main(env, &opts, &ids, &status);
      } else {
        env.print("hid_main_update no go, errorCode = %d\n", result);
      }
      break;
    case OP_SELF_TEST:
      result = hid_self_test(env, &opts);
      break;
    case OP_HID_DIAG:
      result = hid_show_diag(env, &opts);
      break;
    case OP_PARTIAL_DISPLAY: {
      // Set before the handler is installed: in the other order, this store could undo an
      // interrupt that had already cleared the flag.
      pd_running = 1;
      struct sigaction action {};
      action.sa_handler = on_sigint;
      sigemptyset(&action.sa_mask);
      sigaction(SIGINT, &action, nullptr);
      result = hid_partial_display(env, &opts, &pd_running);
      break;
    }
    case OP_HID_INFO:
    case OP_HID_PID:
    case OP_HID_FW_VER:
      result = hid_show_info(env, &opts);
      break;
    case OP_HID_READ_REG:
      result = hid_read_reg(env, &opts);
      break;
    case OP_HID_WRITE_REG:
      result = hid_write_reg(env, &opts);
      break;
    default:
      break;
  }

  // The rebind follows the operation whatever its result. If the rebind fails, its own status
  // replaces that result.
  if (opts.flags & FLAG_REBIND) {
    if (hid_get_rebind_ids(env, &ids) != 0) {
      env.print("Failed to get device info!\n");
      return kErrNoDevice & 0xFF;
    }
    if (env.i2c.rebind(ids.vendor_id, ids.product_id) != 0) {
      env.print("Faild to rebind driver !\n");
      return 1;
    }
    env.print("It takes %ums\n", static_cast<unsigned>(env.time_ms() - start));
  }
  // An exit status has eight bits, so negative results show up as their low byte: -1 becomes 255,
  // and -14 becomes 242.
  return result & 0xFF;
}

}  // namespace panelwright
