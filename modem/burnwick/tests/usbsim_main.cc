// burnwick_usbsim: runs a program against simulated modems served through umockdev. Each device
// named on the command line appears in a private sysfs and /dev as a USB device whose usbdevfs
// ioctls (claim, bulk URBs) a SimModem answers, so libusb's bulk transfers reach the simulator.
//
//   burnwick_usbsim --out DIR [--device VID:PID]... [--error-on TYPE,NTH,COMPONENT,LINE,CLASS,CODE]
//                   [--max-in BYTES] -- PROGRAM [ARGS...]
//
// The program runs with standard input from /dev/null. DIR receives report.txt (the program's exit
// status and, per device, what the modem saw), the bytes written to flash, and writes.txt (the number
// of write(2) calls on the device nodes, which take their data by ioctl only). The exit status is
// the program's, or 99 when the program broke the protocol or the simulation failed.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/usbdevice_fs.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <umockdev.h>

#include "sim_modem.h"
#include "test_support/umockdev_runner.h"
#include "standard_streams/standard_streams.h"

namespace {

// One counter watches the node of every simulated device, so writes.txt holds a single total and
// not a count per device.
test_support::WriteCounter g_node_writes;

// One simulated modem and the URBs it has finished. add_device passes its address to the ioctl
// handler as user data, so it must not move or be freed while the testbed can still call the
// handler. handle_ioctl holds the lock for a whole request, and main takes it again while building
// the report.
struct Device {
  Device(const SimConfig& config, int index) : sim(config), number(index) {}
  SimModem sim;
  int number;  // device number on bus 1
  std::mutex lock;
  std::deque<UMockdevIoctlData*> completed;  // URBs waiting to be reaped
  bool no_answer = false;                    // the program read when the modem had nothing to say
};

int usage() {
  std::fprintf(stderr,
               "usage: burnwick_usbsim --out DIR [--device VID:PID]... [--error-on TYPE,NTH,COMP,LINE,CLASS,CODE]"
               " [--max-in BYTES] -- PROGRAM [ARGS...]\n");
  return 99;
}

// The device and configuration descriptors that libusb reads from sysfs: one interface with the
// bulk endpoints 0x02 (OUT) and 0x83 (IN).
std::string descriptors_hex(unsigned vid, unsigned pid) {
  // Multi-byte fields are little-endian: vid 0x8087 becomes 0x87, 0x80, and the endpoint packet
  // size 0x00, 0x02 is 512. The 32 in the configuration descriptor is its total length, 9 + 9 + 7
  // + 7, and the interface descriptor counts 2 endpoints, so both must follow when an endpoint is
  // added or removed.
  const unsigned char descriptors[] = {
      18, 1, 0x00, 0x02, 0, 0, 0, 64, static_cast<unsigned char>(vid), static_cast<unsigned char>(vid >> 8),
      static_cast<unsigned char>(pid), static_cast<unsigned char>(pid >> 8), 0, 1, 0, 0, 0, 1,
      9, 2, 32, 0, 1, 1, 0, 0x80, 50,
      9, 4, 0, 0, 2, 0xff, 0, 0, 0,
      7, 5, 0x02, 2, 0x00, 0x02, 0,
      7, 5, 0x83, 2, 0x00, 0x02, 0};
  std::string hex;
  char byte[3];
  for (unsigned char b : descriptors) {
    std::snprintf(byte, sizeof byte, "%02X", b);
    hex += byte;
  }
  return hex;
}

void complete(UMockdevIoctlClient* client, long result, int error) { umockdev_ioctl_client_complete(client, result, error); }

// Answers one usbdevfs ioctl. A URB is carried out entirely inside its submit request: data moves
// to or from the SimModem, the URB is queued as completed, and a later reap request hands it back.
// Every path completes or aborts the client and then returns TRUE, which tells umockdev that the
// request was dealt with.
gboolean handle_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user_data) {
  Device* device = static_cast<Device*>(user_data);
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  std::lock_guard<std::mutex> guard(device->lock);
  if (request == USBDEVFS_GET_CAPABILITIES) {
    UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), nullptr);
    // Scatter-gather lets libusb send each bulk transfer as one URB, as the modem sees it.
    const std::uint32_t value = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
    std::memcpy(caps->data, &value, sizeof value);
    complete(client, 0, 0);
  } else if (request == USBDEVFS_CLAIMINTERFACE || request == USBDEVFS_RELEASEINTERFACE) {
    // No claim is recorded, so transfers are accepted whether or not the interface was claimed.
    complete(client, 0, 0);
  } else if (request == USBDEVFS_SUBMITURB) {
    // arg holds the pointer the program passed to ioctl. Resolving it gives the URB, and resolving
    // the URB's buffer field below gives the transfer data.
    UMockdevIoctlData* urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
    const std::size_t length = static_cast<std::size_t>(urb->buffer_length);
    if (urb->type != USBDEVFS_URB_TYPE_BULK || (urb->endpoint != 0x02 && urb->endpoint != 0x83)) {
      complete(client, -1, EINVAL);
      return TRUE;
    }
    UMockdevIoctlData* buffer =
        length > 0 ? umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer), length, nullptr) : nullptr;
    auto* bytes = buffer != nullptr ? reinterpret_cast<std::uint8_t*>(buffer->data) : nullptr;
    std::size_t moved = 0;
    if (urb->endpoint == 0x02) {
      // The result can be ignored because a broken protocol also leaves its text in violation(),
      // which is tested below for both directions.
      device->sim.write(bytes, length);
      moved = length;
    } else {
      moved = device->sim.read(bytes, length);
      // A real modem would let the host time out; end the program instead of waiting.
      if (moved == 0) {
        device->no_answer = true;
        std::fprintf(stderr, "burnwick_usbsim: read of %zu bytes with no answer queued\n", length);
        umockdev_ioctl_client_abort(client);
        return TRUE;
      }
    }
    if (!device->sim.violation().empty()) {
      std::fprintf(stderr, "burnwick_usbsim: %s\n", device->sim.violation().c_str());
      umockdev_ioctl_client_abort(client);
      return TRUE;
    }
    // The ioctl itself returns 0; the byte count travels in the URB. For IN it can be less than
    // the length asked for: with --max-in 64, a 512-byte read reports at most 64.
    urb->actual_length = static_cast<int>(moved);
    urb->status = 0;
    // The extra reference keeps the URB data alive after this ioctl ends, until a reap request
    // takes it off the queue and drops it.
    device->completed.push_back(static_cast<UMockdevIoctlData*>(g_object_ref(urb_data)));
    complete(client, 0, 0);
  } else if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
    if (device->completed.empty()) {
      complete(client, -1, EAGAIN);
      return TRUE;
    }
    UMockdevIoctlData* urb_data = device->completed.front();
    device->completed.pop_front();
    UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    // The program gets back the address of the URB it submitted, whose length and status were
    // filled in at submit. URBs return in submission order.
    umockdev_ioctl_data_set_ptr(pointer, 0, urb_data);
    g_object_unref(urb_data);
    complete(client, 0, 0);
  } else if (request == USBDEVFS_DISCARDURB) {
    // A URB is finished by the time its submit returns, so there is never a pending one to cancel.
    // EINVAL is also what usbdevfs answers for a URB that is no longer pending.
    complete(client, -1, EINVAL);
  } else {
    complete(client, -1, ENOTTY);
  }
  return TRUE;
}

// Reads both ids as hexadecimal without a prefix: "8087:07f5" gives 0x8087 and 0x07f5. At most
// four characters are taken per side.
bool parse_id(const char* text, unsigned* vid, unsigned* pid) {
  return std::sscanf(text, "%4x:%4x", vid, pid) == 2;
}

bool add_device(UMockdevTestbed* testbed, unsigned vid, unsigned pid, Device* device) {
  char node[64];
  std::snprintf(node, sizeof node, "bus/usb/001/%03d", device->number);
  char text[1024];
  // For device number 2 this gives sysfs name 1-1, node bus/usb/001/002 and device 189:1, since
  // USB minors on bus 1 start at 0 for device 1. The doubled backslash leaves a literal \n in the
  // text, which umockdev turns into the newline that ends a sysfs attribute.
  std::snprintf(text, sizeof text,
                "P: /devices/pci0000:00/0000:00:14.0/usb1/1-%d\n"
                "N: %s\n"
                "E: DEVNAME=/dev/%s\n"
                "E: DEVTYPE=usb_device\n"
                "E: SUBSYSTEM=usb\n"
                "E: BUSNUM=001\n"
                "E: DEVNUM=%03d\n"
                "A: idVendor=%04x\\n\n"
                "A: idProduct=%04x\\n\n"
                "A: busnum=1\\n\n"
                "A: devnum=%d\\n\n"
                "A: speed=480\\n\n"
                "A: bConfigurationValue=1\\n\n"
                "A: dev=189:%d\\n\n"
                "H: descriptors=%s\n",
                device->number - 1, node, node, device->number, vid, pid, device->number, device->number - 1,
                descriptors_hex(vid, pid).c_str());
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(testbed, text, &error)) {
    std::fprintf(stderr, "burnwick_usbsim: %s\n", error->message);
    g_error_free(error);
    return false;
  }
  UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
  g_signal_connect(handler, "handle-ioctl", G_CALLBACK(handle_ioctl), device);
  g_node_writes.watch(handler);
  const std::string dev = std::string("/dev/") + node;
  if (!umockdev_testbed_attach_ioctl(testbed, dev.c_str(), handler, &error)) {
    std::fprintf(stderr, "burnwick_usbsim: %s\n", error->message);
    g_error_free(error);
    return false;
  }
  // The testbed keeps its own reference to the attached handler, so the local one is released
  // here.
  g_object_unref(handler);
  return true;
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

}  // namespace

int main(int argc, char** argv) {
  standard_streams::keep_standard_streams();
  test_support::ensure_umockdev_preloaded(argv, "burnwick_usbsim");
  std::string out_dir;
  std::vector<std::pair<unsigned, unsigned>> ids;
  SimConfig config;
  // The report needs only the counters, flash runs, custom pack and security packs, not the single
  // transfers.
  config.record_transfers = false;
  int i = 1;
  // Every option takes a value, so each turn consumes two words. The loop leaves i at "--", or at
  // argc when there is none.
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    unsigned vid = 0;
    unsigned pid = 0;
    if (option == "--out") {
      out_dir = value;
    } else if (option == "--device" && parse_id(value, &vid, &pid)) {
      ids.emplace_back(vid, pid);
    } else if (option == "--max-in") {
      config.max_in = std::strtoul(value, nullptr, 0);
    } else if (option == "--error-on") {
      int type = 0;
      unsigned nth = 0, component = 0, line = 0, error_class = 0, code = 0;
      // %i lets the frame type be given in decimal or as 0x-prefixed hex; the other five are
      // decimal. All six must be present.
      if (std::sscanf(value, "%i,%u,%u,%u,%u,%u", &type, &nth, &component, &line, &error_class, &code) != 6) {
        return usage();
      }
      config.error_on_type = static_cast<std::uint16_t>(type);
      config.error_on_nth = static_cast<int>(nth);
      config.error_records = {{static_cast<std::uint16_t>(component), static_cast<std::uint16_t>(line),
                               static_cast<std::uint16_t>(error_class), static_cast<std::uint16_t>(code)}};
    } else {
      // A --device whose id does not parse also ends here, because parse_id is part of that
      // branch's condition.
      return usage();
    }
  }
  // i + 1 >= argc covers both a missing "--" (i equals argc) and a "--" with no program after it.
  if (out_dir.empty() || i + 1 >= argc) return usage();

  UMockdevTestbed* testbed = umockdev_testbed_new();
  std::vector<std::unique_ptr<Device>> devices;
  for (const auto& [vid, pid] : ids) {
    // The copy is made after all options are parsed, so --max-in and --error-on apply to every
    // device, wherever they stood on the command line.
    SimConfig device_config = config;
    device_config.vid = static_cast<std::uint16_t>(vid);
    device_config.pid = static_cast<std::uint16_t>(pid);
    // Numbers start at 2 and rise in command-line order. The unique_ptr keeps each Device at a
    // fixed address when the vector grows, which the handler's user data relies on.
    devices.push_back(std::make_unique<Device>(device_config, static_cast<int>(devices.size()) + 2));
    if (!add_device(testbed, vid, pid, devices.back().get())) return 99;
  }

  const int status = test_support::run_program(argv + i + 1);

  std::ofstream(out_dir + "/writes.txt") << g_node_writes.writes() << "\n";
  bool violated = false;
  std::ofstream report(out_dir + "/report.txt");
  report << "exit " << status << "\n";
  for (const auto& device : devices) {
    std::lock_guard<std::mutex> guard(device->lock);
    const SimModem& sim = device->sim;
    char line[256];
    std::snprintf(line, sizeof line, "device %03d syncs %d frames %zu reset %d bytes_out %llu bytes_in %llu payload %llu\n",
                  device->number, sim.syncs, sim.frames.size(), sim.reset ? 1 : 0,
                  static_cast<unsigned long long>(sim.bytes_out), static_cast<unsigned long long>(sim.bytes_in),
                  static_cast<unsigned long long>(sim.payload));
    report << line;
    // no_answer is checked separately because the handler sets it itself when a read moves
    // nothing; its text takes precedence over the simulator's.
    if (!sim.violation().empty() || device->no_answer) {
      report << "violation " << (device->no_answer ? "read with no answer queued" : sim.violation()) << "\n";
      violated = true;
    }
    for (const SimModem::FlashRun& run : sim.flash) {
      // Device 2 with a run at address 0x1000 gives flash-002-0x00001000.bin. The buffer is reused
      // for each name, so the device line must already be in the report.
      std::snprintf(line, sizeof line, "flash-%03d-0x%08x.bin", device->number, run.addr);
      write_bytes(out_dir + "/" + line, run.data);
      report << "flash " << line << " " << run.data.size() << "\n";
    }
    if (!sim.custom_pack.empty()) {
      std::snprintf(line, sizeof line, "custpack-%03d.bin", device->number);
      write_bytes(out_dir + "/" + line, sim.custom_pack);
      report << "custpack " << line << " " << sim.custom_pack.size() << "\n";
    }
    for (const std::vector<std::uint8_t>& pack : sim.sec_packs) {
      report << "secpack " << pack.size() << "\n";
    }
  }
  report.close();
  // The testbed goes first: its handlers hold plain pointers to the devices.
  g_object_unref(testbed);
  devices.clear();
  // A violation overrides the program's own status, so a program that exits 0 after breaking the
  // protocol still yields 99.
  return violated ? 99 : status;
}
