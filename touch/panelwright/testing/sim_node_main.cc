// Test fixture for black-box runs of panelwright:
//   panelwright_sim_node serve <mountpoint> <report prefix> [vanish=<n>]
//     serves the simulated HID controller as <mountpoint>/hidraw0 until the file system is
//     unmounted. Its layout asks a main-code update for partition 0xA1 (2 KiB from 0) and 0xA2
//     (1 KiB from 3 KiB); its panel has 4 x 3 channels, so the partial data runs in cycles of 5.
//     After the unmount, <prefix>.txt lists the start values and the number of chunks received,
//     and <prefix>.<id> holds each partition received (the id in two hex digits). With vanish=<n>
//     the server ends abruptly, unanswered, at the feature report after the first n
//     (touch::testing::VanishingNode).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "fuse_hidraw_node.h"
#include "sim_hid.h"
#include "vanishing_node.h"
#include "standard_streams/standard_streams.h"

namespace {

void put_text(std::vector<std::uint8_t>& info, std::size_t at, const char* text) {
  std::memcpy(&info[at], text, std::strlen(text));
}

}  // namespace

int main(int argc, char** argv) {
  standard_streams::keep_standard_streams();
  long vanish = -1;
  if (argc == 5 && std::strncmp(argv[4], "vanish=", 7) == 0) vanish = std::strtol(argv[4] + 7, nullptr, 10);
  if ((argc != 4 && vanish < 0) || std::strcmp(argv[1], "serve") != 0) {
    std::fputs("usage: panelwright_sim_node serve <mountpoint> <report prefix> [vanish=<n>]\n", stderr);
    return 2;
  }
  panelwright::testing::SimHidController c;
  auto& info = c.info;
  std::fill(info.begin(), info.end(), 0);
  c.set_entry(0, 0xA1, 0, 2);
  c.set_entry(1, 0xA2, 3, 1);
  c.set_entry(9, 0xAB, 4, 1);
  c.main_wants = {{0xA1, 2}, {0xA2, 1}};
  c.bootloader_wants = {{0xAB, 1}};
  info[50] = 0x12, info[51] = 0x34;  // passwd
  info[52] = 0x01, info[53] = 0x00;  // cid
  info[54] = 0x03;                   // panel_ver
  info[55] = 0x01, info[56] = 0x05;  // fw_ver
  info[57] = 'H';                    // ic_sign
  put_text(info, 58, "CUSTOMER-A");
  put_text(info, 70, "PROJECT-7");
  put_text(info, 82, "MAJOR-1");
  put_text(info, 94, "MINOR-5");
  put_text(info, 106, "2026-12-17");
  put_text(info, 118, "SIGN-TWO");
  info[130] = 0x48, info[131] = 0x58;  // vid
  info[132] = 0x2A, info[133] = 0x07;  // pid
  info[166] = 0x11, info[167] = 0x22;  // config and display versions
  info[168] = 4, info[169] = 3;        // RX, TX
  info[170] = 0x07, info[171] = 0x80;  // YRES 1920
  info[172] = 0x04, info[173] = 0xB0;  // XRES 1200
  info[174] = 10, info[175] = 2;       // PT_NUM, MKEY_NUM
  c.partial_cycles = 5;

  const std::string prefix = argv[3];
  bool reported = false;
  touch::testing::VanishingNode node(c, vanish);
  const int status = touch::testing::serve_hidraw_node(node, argv[2], "hidraw0", [&] {
    std::ofstream text(prefix + ".txt", std::ios::trunc);
    text << "starts";
    for (std::uint8_t start : c.starts) text << ' ' << std::hex << int(start) << std::dec;
    text << "\nchunks " << c.chunks << "\n";
    reported = static_cast<bool>(text.flush());
    for (const auto& [id, data] : c.received) {
      char name[8];
      std::snprintf(name, sizeof name, ".%02X", id);
      std::ofstream out(prefix + name, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
      reported = reported && static_cast<bool>(out.flush());
    }
  });
  return status == 0 && reported ? 0 : 1;
}
