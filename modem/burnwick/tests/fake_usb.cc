/*
 * Implements the libusb calls over one global FakeUsb, g_bus, which holds the devices, the faults
 * to inject, the counters, the event log and the simulated clock. Bulk transfers hand bytes to and
 * from the SimModem of the device behind the handle. Bulk IN and comm_sleep_ms advance the clock
 * without really waiting. Device and handle pointers are addresses of elements in g_bus.devices,
 * so that vector must not grow or be reset while one is in use.
 */
#include "fake_usb.h"

#include <libusb.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "comm.h"
#include "sim_modem.h"

namespace {

FakeUsb g_bus;
int g_context_token;

std::string hex(const std::uint8_t* data, std::size_t len) {
  std::string text;
  char byte[3];
  for (std::size_t i = 0; i < len; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", data[i]);
    text += byte;
  }
  return text;
}

FakeUsbDevice* device_of(libusb_device_handle* handle) { return reinterpret_cast<FakeUsbDevice*>(handle); }

void event(const std::string& text) { g_bus.events.push_back(text); }

}  // namespace

FakeUsb& fake_usb() { return g_bus; }

void fake_usb_reset() { g_bus = FakeUsb{}; }

std::string render(const std::uint8_t* data, std::size_t len) {
  // 16 bytes give just 32 hex digits; 17 give "[17] ", the first 32 digits, ".. #" and 16 hash
  // digits. The hash covers every byte, so a difference past the 16th still shows.
  if (len <= 16) return hex(data, len);
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (std::size_t i = 0; i < len; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
  char tail[48];
  std::snprintf(tail, sizeof tail, ".. #%016llx", static_cast<unsigned long long>(hash));
  return "[" + std::to_string(len) + "] " + hex(data, 16) + tail;
}

std::string render(const std::vector<std::uint8_t>& data) { return render(data.data(), data.size()); }

void fake_comm_attach(SimModem* sim, std::uint16_t vid, std::uint16_t pid) {
  // Closing comes before the reset because libusb_close and libusb_exit decrement counts in g_bus;
  // a close after the reset would take handles from 0 to -1.
  comm_close();
  fake_usb_reset();
  comm_set_timeout(1000);
  if (sim == nullptr) return;
  g_bus.devices.push_back({vid, pid, sim});
  if (comm_open(vid, pid) != 0) std::fprintf(stderr, "fake_comm_attach: comm_open failed\n");
  // Drops only the log lines of the opening; lists and the other counters keep their values.
  g_bus.events.clear();
}

void comm_sleep_ms(unsigned milliseconds) {
  event("sleep " + std::to_string(milliseconds));
  g_bus.now_ms += milliseconds;
}

extern "C" {

int libusb_init(libusb_context** context) {
  event("init");
  if (g_bus.init_fails) return LIBUSB_ERROR_NO_MEM;
  ++g_bus.contexts;
  if (context != nullptr) *context = reinterpret_cast<libusb_context*>(&g_context_token);
  return 0;
}

void libusb_exit(libusb_context*) {
  event("exit");
  --g_bus.contexts;
}

int libusb_set_option(libusb_context*, enum libusb_option option, ...) {
  va_list args;
  va_start(args, option);
  // The variadic argument is read only for the option known to carry an int; any other option is
  // logged as -1.
  const int value = option == LIBUSB_OPTION_LOG_LEVEL ? va_arg(args, int) : -1;
  va_end(args);
  event("option " + std::to_string(value));
  return 0;
}

ssize_t libusb_get_device_list(libusb_context*, libusb_device*** list) {
  event("list");
  ++g_bus.lists;
  // With list_fails_from at 2 the first list succeeds and each later one fails.
  if (g_bus.list_fails_from != 0 && g_bus.lists >= g_bus.list_fails_from) return LIBUSB_ERROR_NO_MEM;
  auto** devices = new libusb_device*[g_bus.devices.size() + 1];
  for (std::size_t i = 0; i < g_bus.devices.size(); ++i) {
    devices[i] = reinterpret_cast<libusb_device*>(&g_bus.devices[i]);
  }
  devices[g_bus.devices.size()] = nullptr;
  *list = devices;
  return static_cast<ssize_t>(g_bus.devices.size());
}

// Frees the array alone. The devices belong to g_bus, so a handle opened from the list outlives
// it.
void libusb_free_device_list(libusb_device** list, int) { delete[] list; }

int libusb_get_device_descriptor(libusb_device* device, libusb_device_descriptor* descriptor) {
  const auto* fake = reinterpret_cast<const FakeUsbDevice*>(device);
  if (fake->descriptor_fails) return LIBUSB_ERROR_IO;
  std::memset(descriptor, 0, sizeof *descriptor);
  descriptor->idVendor = fake->vid;
  descriptor->idProduct = fake->pid;
  return 0;
}

int libusb_open(libusb_device* device, libusb_device_handle** handle) {
  const auto* fake = reinterpret_cast<const FakeUsbDevice*>(device);
  char text[32];
  std::snprintf(text, sizeof text, "open %04x:%04x", fake->vid, fake->pid);
  event(text);
  if (g_bus.open_fails) return LIBUSB_ERROR_ACCESS;
  ++g_bus.handles;
  *handle = reinterpret_cast<libusb_device_handle*>(device);
  return 0;
}

void libusb_close(libusb_device_handle*) {
  event("close");
  --g_bus.handles;
}

int libusb_claim_interface(libusb_device_handle*, int interface_number) {
  event("claim " + std::to_string(interface_number));
  return g_bus.claim_fails ? LIBUSB_ERROR_BUSY : 0;
}

int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
                         int* transferred, unsigned int timeout) {
  FakeUsbDevice* device = device_of(handle);
  *transferred = 0;
  char head[64];
  std::snprintf(head, sizeof head, "%s %02x %d t=%u", (endpoint & 0x80) ? "in" : "out", endpoint, length, timeout);
  // Bit 0x80 of the endpoint gives the direction: 83 is IN, 02 is OUT.
  if (!(endpoint & 0x80)) {
    const int n = ++g_bus.outs;
    event(std::string(head) + (g_bus.record_data ? " " + render(data, static_cast<std::size_t>(length)) : ""));
    if (n == g_bus.out_error_at) return LIBUSB_ERROR_IO;
    // A short write of 512 bytes passes 511 to the sim and still returns 0, so the caller can tell
    // only from transferred. A null sim accepts everything.
    const int moved = n == g_bus.out_short_at ? length - 1 : length;
    if (device->sim != nullptr && moved > 0 && !device->sim->write(data, static_cast<std::size_t>(moved))) {
      return LIBUSB_ERROR_PIPE;
    }
    *transferred = moved;
    return 0;
  }
  const int n = ++g_bus.ins;
  if (n == g_bus.in_error_at) {
    event(std::string(head) + " -> error");
    return LIBUSB_ERROR_IO;
  }
  std::size_t want = static_cast<std::size_t>(length);
  if (g_bus.in_piece > 0 && want > g_bus.in_piece) want = g_bus.in_piece;
  // A delay equal to the timeout still delivers. With a delay of 101 and a timeout of 100 the sim
  // is not read at all, so its answer stays for a later transfer.
  const std::size_t got = g_bus.in_delay_ms <= timeout && device->sim != nullptr ? device->sim->read(data, want) : 0;
  if (got == 0) {
    g_bus.now_ms += timeout;
    event(std::string(head) + " -> timeout");
    return LIBUSB_ERROR_TIMEOUT;
  }
  g_bus.now_ms += g_bus.in_delay_ms;
  event(std::string(head) + " -> " + std::to_string(got));
  *transferred = static_cast<int>(got);
  return 0;
}

const char* libusb_error_name(int code) {
  switch (code) {
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    default: return "LIBUSB_ERROR_OTHER";
  }
}

}  // extern "C"
