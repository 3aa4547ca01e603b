// Test fixture for black-box runs of padforge:
//   padforge_sim_node serve <mountpoint> <IC type, hex> <report file> [vanish=<n>]
//     serves a simulated controller of that IC type as <mountpoint>/hidraw0 until the file system is
//     unmounted; then writes the controller's flash to the report file. The controller answers a
//     firmware version of 0x1234, a report descriptor of four items, the flags of a good reset, and
//     frames of 3 drive and 2 sense lines. With vanish=<n> the server ends abruptly, unanswered, at
//     the feature report after the first n (touch::testing::VanishingNode).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "fuse_hidraw_node.h"
#include "sim_controller.h"
#include "vanishing_node.h"
#include "standard_streams/standard_streams.h"

int main(int argc, char** argv) {
  standard_streams::keep_standard_streams();
  long vanish = -1;
  if (argc == 6 && std::strncmp(argv[5], "vanish=", 7) == 0) vanish = std::strtol(argv[5] + 7, nullptr, 10);
  if ((argc != 5 && vanish < 0) || std::strcmp(argv[1], "serve") != 0) {
    std::fputs("usage: padforge_sim_node serve <mountpoint> <IC type, hex> <report file> [vanish=<n>]\n", stderr);
    return 2;
  }
  const int ic = static_cast<int>(std::strtol(argv[3], nullptr, 16));
  auto controller = std::make_unique<lumetra::testing::SimController>(ic, nullptr);
  auto& c = *controller;
  c.nodes = {"/hidraw0"};
  c.descriptor = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xC0};
  c.set_sys(0, 24, 0x12);
  c.set_sys(0, 22, 0x34);
  c.set_user(0, 179, 0x12);
  c.set_user(0, 178, 0x34);
  c.set_sys(6, 16, 0x0B);
  c.set_sys(6, 112, 0x01);
  c.set_sys(9, 1, 3);
  c.set_sys(9, 2, 2);
  c.frame.assign(24, 0x11);
  const std::string report = argv[4];
  bool reported = false;
  touch::testing::VanishingNode node(c, vanish);
  const int status = touch::testing::serve_hidraw_node(node, argv[2], "hidraw0", [&] {
    std::ofstream out(report, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(c.flash.data()), static_cast<std::streamsize>(c.flash.size()));
    reported = static_cast<bool>(out.flush());
  });
  return status == 0 && reported ? 0 : 1;
}
