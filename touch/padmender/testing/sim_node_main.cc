// Test fixture for black-box runs of padmender:
//   padmender_sim_node make-image <file> [key=hex ...]
//     writes a firmware image (keys of set_spec_field).
//   padmender_sim_node serve <mountpoint> <installed image> <report file> [mode byte, hex] [vanish=<n>]
//     serves a simulated controller holding the installed image as <mountpoint>/hidraw0 until the
//     file system is unmounted; then writes the controller's state to the report file and its flash
//     to the report file with ".flash" appended. With vanish=<n> the server ends abruptly,
//     unanswered, at the output report or feature ioctl after the first n
//     (touch::testing::VanishingNode).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "firmware_image.h"
#include "fuse_hidraw_node.h"
#include "sim_controller.h"
#include "vanishing_node.h"
#include "standard_streams/standard_streams.h"

namespace {

int usage() {
  std::fputs("usage: padmender_sim_node make-image <file> [key=hex ...]\n"
             "       padmender_sim_node serve <mountpoint> <installed image> <report file> [mode byte]"
             " [vanish=<n>]\n",
             stderr);
  return 2;
}

bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

int make_image(int argc, char** argv) {
  padmender::testing::ImageLayout image_layout;
  for (int i = 3; i < argc; ++i) {
    if (!padmender::testing::set_spec_field(image_layout, argv[i])) {
      std::fprintf(stderr, "unknown image field: %s\n", argv[i]);
      return 2;
    }
  }
  if (!write_file(argv[2], padmender::testing::build_image(image_layout))) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}

int serve(int argc, char** argv) {
  std::ifstream in(argv[3], std::ios::binary);
  if (!in) {
    std::perror(argv[3]);
    return 1;
  }
  const std::vector<std::uint8_t> installed{std::istreambuf_iterator<char>(in), {}};
  auto controller = std::make_unique<padmender::testing::SimController>(installed, nullptr);
  controller->nodes = {"/hidraw0"};
  long vanish = -1;
  for (int i = 5; i < argc; ++i) {
    if (std::strncmp(argv[i], "vanish=", 7) == 0) {
      vanish = std::strtol(argv[i] + 7, nullptr, 10);
    } else {
      controller->mode_byte = static_cast<std::uint8_t>(std::strtoul(argv[i], nullptr, 16));
    }
  }
  const std::string report = argv[4];
  bool reported = false;
  touch::testing::VanishingNode node(*controller, vanish);
  const int status = touch::testing::serve_hidraw_node(node, argv[2], "hidraw0", [&] {
    std::ofstream out(report, std::ios::trunc);
    const auto& c = *controller;
    char text[160];
    std::snprintf(text, sizeof text, "mode=%02X\nbootloader=%04X\nmajor=%04X\nminor=%04X\nrestarts=%d\n",
                  c.mode_byte, c.reg(0x12), c.reg(0x121), c.reg(0x13), c.restarts);
    out << text;
    reported = static_cast<bool>(out.flush()) && write_file(report + ".flash", c.flash);
  });
  return status == 0 && reported ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  standard_streams::keep_standard_streams();
  if (argc >= 3 && std::strcmp(argv[1], "make-image") == 0) return make_image(argc, argv);
  if (argc >= 5 && std::strcmp(argv[1], "serve") == 0) return serve(argc, argv);
  return usage();
}
