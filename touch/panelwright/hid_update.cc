// Firmware update over the hidraw node: the controller asks for its partitions one by one through
// report 11 and receives them in report 10.

#include "orvan_protocol.h"
#include "panelwright.h"

namespace panelwright {
namespace {

// Sends a firmware image to the controller, which sets the pace. The shared update routine loads
// the image, opens the node, checks the report sizes, picks the partitions and writes a start
// value; it then waits for the controller to name each partition, streams that partition in
// report-sized chunks and finally waits for 0xB1. The main and bootloader updates differ only in
// the Flavour they pass. The result is 0 when done, 1 when nothing was sent and negative on
// failure, with *status adding detail for some failures.
constexpr std::uint8_t kReportInfo = 5;
constexpr std::size_t kInfoLength = 255;
constexpr std::size_t kLayoutLength = 50;  // ten entries of 5 bytes
constexpr std::size_t kVersionEnd = 54;    // the controller's version: bytes 52 and 53
constexpr std::uint8_t kReportData = 10;
constexpr std::uint8_t kReportStatus = 11;
constexpr std::uint8_t kDone = 0xB1;
constexpr std::int32_t kStatusIdle = 0x77;

struct Partition {
  std::uint8_t id;
  std::uint32_t start_kib;
  std::uint32_t size_kib;
};

// Whole seconds, so a limit can end up to a second early: from 10.9 s to 17.0 s counts as 7.
// Unsigned differences stay right across a wrap.
unsigned seconds(Env& env) {
  return static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(env.clock.now()).count());
}

// Takes n from 0 to 9. The bytes A2 81 00 6F 00 give id 0xA2, start 129 and size 111.
Partition layout_entry(const std::uint8_t* info, int n) {
  const std::uint8_t* e = info + 5 * n;
  return {e[0], static_cast<std::uint32_t>(e[1] | (e[2] << 8)), static_cast<std::uint32_t>(e[3] | (e[4] << 8))};
}

// What the two updates differ in.
struct Flavour {
  bool bootloader;
  unsigned interval_ms;
  std::uint8_t start_value;
  const char* success;
  const char* reasons[4];  // 0xB2 to 0xB5
};

constexpr Flavour kMain{false, 300, orvan::kHidStartMain, "Update succeed!\n",
                        {"Update failed\n", "Update failed, reason PW\n", "Update failed, reason erase flash\n",
                         "Update failed, flash programming\n"}};
constexpr Flavour kBootloader{true, 10, orvan::kHidStartBootloader, "Bootloader update succeed!\n",
                              {"Update failed\n", "Update failed, wrong PW\n", "Update failed, erase flash\n",
                               "Update failed, flash programming\n"}};

int update(Env& env, const Flavour& flavour, OrvanOptions* opts, OrvanDeviceIds* ids, std::int32_t* status) {
  *status = kStatusIdle;
  orvan_fw fw;
  if (orvan_load_fw(env, opts->fw_path, &fw) != 0) {
    *status = -255;
    return -61;
  }
  if (orv_hid_open(env, opts) != 0) {
    orvan_free_fw(env, &fw);
    *status = -256;
    return kErrNoDevice;
  }
  // From here on both the node and the image are held, so each return has to go through finish to
  // release them.
  auto finish = [&](int result) {
    orv_hid_close(env);
    orvan_free_fw(env, &fw);
    return result;
  };
  // Without a descriptor that declares a data report with room and a one-byte status report the
  // update cannot be done: each ending is a failure of its own.
  if (orv_hid_report_sizes(env) != 0) {
    env.debug("ID parsing failed, return!\n");
    return finish(-5);
  }
  const int data_size = orv_hid_report_size(env, kReportData);
  const int status_size = orv_hid_report_size(env, kReportStatus);
  if (data_size < 0) {
    env.debug("No ID %d in the report descriptor!\n", kReportData);
    return finish(-5);
  }
  if (data_size == 0) {
    env.debug("ID %d has no room for firmware data!\n", kReportData);
    return finish(-5);
  }
  if (status_size < 0) {
    env.debug("No ID %d in the report descriptor!\n", kReportStatus);
    return finish(-5);
  }
  if (status_size != 1) {
    env.debug("ID %d is %d bytes, 1 expected!\n", kReportStatus, status_size);
    return finish(-5);
  }
  const std::size_t chunk = static_cast<std::size_t>(data_size);

  // The information report counts when it holds what the update uses: the layout, and for the main
  // code the controller's version after it. A device may answer fewer than the 255 bytes asked for.
  std::uint8_t info[kInfoLength] = {};
  std::size_t info_got = 0;
  const bool have_info = orv_hid_get_feature(env, kReportInfo, info, sizeof info, &info_got) == 0 &&
                         info_got >= (flavour.bootloader ? kLayoutLength : kVersionEnd);
  std::vector<Partition> parts;
  if (flavour.bootloader) {
    // Entry 9 is the bootloader's, and the main update reads only entries 0 to 8. With no report
    // or a size of 0, the built-in place from 240 to 252 KiB is used.
    if (have_info && layout_entry(info, 9).size_kib != 0)
      parts.push_back(layout_entry(info, 9));
    else
      parts.push_back({0xAB, 240, 12});
  } else {
    // Ends at 129 + 111 = 240 KiB, where the built-in bootloader partition begins.
    const std::vector<Partition> built_in = {{0xA1, 0, 127}, {0xA2, 129, 111}};
    if (!have_info) {
      // Without the report there is no version to compare, so only a forced run goes on.
      if (!(opts->flags & FLAG_FORCE)) {
        env.debug("Version identical, update no go!\n");
        return finish(1);
      }
      parts = built_in;
    } else {
      for (int n = 0; n < 9 && layout_entry(info, n).size_kib != 0; ++n) parts.push_back(layout_entry(info, n));
      if (opts->flags & FLAG_FORCE) {
        if (parts.empty()) parts = built_in;
      } else if (fw_ver_compare(env, fw, info) == 0 || parts.empty()) {
        env.debug("Version identical, update no go!\n");
        return finish(1);
      }
    }
  }
  // Every partition sent must lie inside the image.
  for (const Partition& part : parts) {
    // The pointer into the image further down has no check of its own and relies on this one. The
    // built-in 0xA2 partition needs an image of at least 240 * 1024 = 245760 bytes.
    if ((static_cast<std::uint64_t>(part.start_kib) + part.size_kib) * 1024 > fw.len) {
      env.debug("partition 0x%X runs past the image\n", part.id);
      *status = -255;
      return finish(-61);
    }
  }

  std::uint8_t byte = 0;
  if (orv_hid_get_feature(env, kReportStatus, &byte, 1) == 0) env.debug("ID %02X read %02X\n", kReportStatus, byte);
  if (orv_hid_set_feature(env, kReportStatus, &flavour.start_value, 1) != 0) {
    env.debug("Initial HID FW update failed!\n");
    *status = -254;
    return finish(-5);
  }
  env.debug("Initializing HID FW update....\n");

  for (const Partition& part : parts) {
    const unsigned t0 = seconds(env);
    for (;;) {
      std::size_t got = 0;
      // A poll returns at the first answer, expected or not, so waiting through the busy values
      // 0x00 and 0xA0 is done by this loop, for about 7 seconds from t0. Any other value, or no
      // answer at all, ends the update.
      if (orv_hid_poll_feature(env, kReportStatus, &part.id, 1, flavour.interval_ms, 7, &byte, &got)) break;
      const bool busy = got != 0 && (byte == 0x00 || byte == 0xA0);
      if (got == 0 || (busy && seconds(env) - t0 >= 7)) {
        env.debug("Polling for 0x%X timeout!\n", part.id);
        *status = -253;
        return finish(-5);
      }
      if (busy) {
        env.sleep_ms(flavour.interval_ms);
        continue;
      }
      if (byte == 0xC1) env.debug("Can't update Main code due to no Bootloader(0x%02X)!\n", 0xC1);
      if (byte == 0xC2) env.debug("Can't update Bootloader due to no Main code(0x%02X)!\n", 0xC2);
      env.debug("polling for 0x%X, but result(0x%X) not expected!\n", part.id, byte);
      *status = byte;
      return finish(-5);
    }
    const std::size_t chunks = part.size_kib * 1024 / chunk;
    for (std::size_t k = 1; k <= chunks; ++k) {
      env.debug("[new]Sending trunk %d/%d of %d kb\r", static_cast<int>(k), static_cast<int>(chunks),
                static_cast<int>(part.size_kib));
      // k counts from 1, hence k - 1: with 64-byte chunks, chunk 2 of a partition at 129 KiB
      // starts at 132096 + 64.
      const std::uint8_t* data = fw.data.data() + part.start_kib * 1024 + (k - 1) * chunk;
      if (orv_hid_set_feature(env, kReportData, data, chunk) != 0) {
        env.debug("send firmware trunk: %d/%d of %d kb failed!\n", static_cast<int>(k), static_cast<int>(chunks),
                  static_cast<int>(part.size_kib));
        *status = -252;
        return finish(-5);
      }
      env.clock.sleep_us(100);
    }
    env.debug("\n");
  }

  std::size_t got = 0;
  if (orv_hid_poll_feature(env, kReportStatus, &kDone, 1, flavour.interval_ms, 30, &byte, &got)) {
    env.debug("%s", flavour.success);
    env.sleep_ms(500);
    // The flag and the ids are set on this path alone, so a failed update requests no rebind.
    opts->flags |= FLAG_REBIND;
    ids->vendor_id = opts->vendor_id;
    ids->product_id = opts->product_id;
    *status = kStatusIdle;
    return finish(0);
  }
  if (got == 0) {
    env.debug("Polling for B1 timeout!\n");
    *status = -253;
    return finish(-5);
  }
  env.debug("polling for 0xB1, but result(0x%X) not expected!\n", byte);
  // 0xB4 picks index 2, the erase message; the bounds keep other bytes out of the four-entry
  // table.
  if (byte >= 0xB2 && byte <= 0xB5) env.debug("%s", flavour.reasons[byte - 0xB2]);
  *status = byte;
  return finish(-5);
}

}  // namespace

// False has two meanings that *out_len tells apart: 0 when no read succeeded in time, len when an
// answer came but differs from expected. Only failed reads are repeated, and a short answer counts
// as failed because no got is passed. A timeout_s of 0 allows a single read.
bool orv_hid_poll_feature(Env& env, std::uint8_t id, const std::uint8_t* expected, std::size_t len,
                          unsigned interval_ms, unsigned timeout_s, std::uint8_t* out, std::size_t* out_len) {
  const unsigned start = seconds(env);
  *out_len = 0;
  // A failed read leaves the out buffer as it was.
  while (orv_hid_get_feature(env, id, out, len) != 0) {
    env.sleep_ms(interval_ms);
    if (seconds(env) - start >= timeout_s) return false;
  }
  if (len == 0) return true;
  *out_len = len;
  return std::equal(out, out + len, expected);
}

int hid_update_main(Env& env, OrvanOptions* opts, OrvanDeviceIds* ids, std::int32_t* status) {
  return update(env, kMain, opts, ids, status);
}

int hid_update_bootloader(Env& env, OrvanOptions* opts, OrvanDeviceIds* ids, std::int32_t* status) {
  return update(env, kBootloader, opts, ids, status);
}

}  // namespace panelwright
