/*
 * Moves data to and from one USB device through libusb, keeping the context, handle, ids and
 * time-out in file-level variables, so one device can be open at a time. comm_wait_for_device
 * finds the ids that comm_open takes; reads and writes then use the handle comm_open stored, until
 * comm_close releases it. The wait works in libusb's default context and gives it up again, apart
 * from the context of the open device. It prints its failures, while open, write and read put
 * theirs in the shared error text.
 */
#include "comm.h"

#include <libusb.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <cstdio>

#include "error.h"
#include "log.h"

namespace {

struct UsbId {
  std::uint16_t vid;
  std::uint16_t pid;
};

// Compared in this order with each device found.
constexpr UsbId kSupportedDevices[] = {
    {0x058b, 0x0041},
    {0x8087, 0x07ef},
    {0x8087, 0x0716},
    {0x8087, 0x07f5},
};

// Bit 7 of a USB endpoint address gives the direction: 0x02 is endpoint 2 towards the device, 0x83
// is endpoint 3 towards the host.
constexpr unsigned char kEndpointOut = 0x02;
constexpr unsigned char kEndpointIn = 0x83;
constexpr std::size_t kMaxWriteChunk = 0x100000;
constexpr unsigned kPollStepMs = 100;
constexpr unsigned kReadStepMs = 20;

unsigned g_timeout_ms = 1000;
libusb_context* g_context = nullptr;
libusb_device_handle* g_handle = nullptr;
std::uint16_t g_vid = 0;
std::uint16_t g_pid = 0;
char g_dump[128];

bool is_supported(const libusb_device_descriptor& desc) {
  // Vendor id 0 is refused because comm_wait_for_device uses a zero id to mean that nothing was
  // found.
  if (desc.idVendor == 0) return false;
  return std::any_of(std::begin(kSupportedDevices), std::end(kSupportedDevices), [&](const UsbId& id) {
    return id.vid == desc.idVendor && id.pid == desc.idProduct;
  });
}

// Shows at most the first 32 bytes. Each takes three characters, so 96 and the NUL fit in the 128
// of g_dump; raising the limit means enlarging the buffer.
void make_dump(const std::uint8_t* data, std::size_t len) {
  g_dump[0] = '\0';
  std::size_t used = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(len, 32); ++i) {
    used += std::snprintf(g_dump + used, sizeof g_dump - used, "%02X ", data[i]);
  }
}

// Logs whatever the shared error text holds, so error_set has to come first. Returns 1 so that
// callers can return its result directly.
int fail_logged() {
  LOG(LOG_COMM_FX, "Error: %s\n", error_text());
  return 1;
}

int write_chunks(const std::uint8_t* data, std::size_t len) {
  LOG(LOG_COMM_FX, "comm_write: %zu bytes\n", len);
  std::size_t done = 0;
  while (done < len) {
    // 2.5 MiB go out as transfers of 1, 1 and 0.5 MiB, each with the full time-out to itself. A
    // length of 0 sends nothing and succeeds.
    const int chunk = static_cast<int>(std::min(len - done, kMaxWriteChunk));
    int moved = 0;
    // Without an open device the missing handle is turned into a libusb error code, so it takes
    // the same path as a failed transfer. The const_cast is needed because libusb has one buffer
    // type for both directions.
    const int result = g_handle == nullptr
                           ? LIBUSB_ERROR_NO_DEVICE
                           : libusb_bulk_transfer(g_handle, kEndpointOut, const_cast<std::uint8_t*>(data + done),
                                                  chunk, &moved, g_timeout_ms);
    if (result < 0) {
      error_set("Error: Write failed <%s>\n", libusb_error_name(result));
      return fail_logged();
    }
    // A transfer may report success with fewer bytes moved; that is treated as a failure and the
    // rest is not sent again.
    if (moved < chunk) {
      error_set("Error: requested length was not fully written \n");
      return fail_logged();
    }
    done += static_cast<std::size_t>(chunk);
  }
  return 0;
}

}  // namespace

void comm_set_timeout(unsigned milliseconds) { g_timeout_ms = milliseconds; }

unsigned comm_get_timeout() { return g_timeout_ms; }

int comm_wait_for_device(std::uint16_t* vid, std::uint16_t* pid) {
  *vid = 0;
  *pid = 0;
  if (libusb_init(nullptr) < 0) {
    std::perror("can't find usb list");
    return 1;
  }
  unsigned waited = 0;
  for (;;) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(nullptr, &list);
    bool found = false;
    if (count <= 0) {
      std::perror("can't find usb list");
    } else {
      for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(list[i], &desc) < 0) {
          std::perror("can't find usb list information");
          // Gives up on this list only; the next poll fetches a new one.
          break;
        }
        if (is_supported(desc)) {
          *vid = desc.idVendor;
          *pid = desc.idProduct;
          found = true;
          break;
        }
      }
    }
    // The 1 also drops the references to the devices. The ids were copied out before, so they stay
    // valid.
    if (list != nullptr) libusb_free_device_list(list, 1);
    if (found) break;
    comm_sleep_ms(kPollStepMs);
    waited += kPollStepMs;
    // Only the sleeps are counted. With 1000 ms the list is read up to 11 times, as the tenth
    // sleep brings the count to 1000, which is not yet over the limit.
    if (waited > g_timeout_ms) {
      std::printf("Error: enumeration timeout\r\n");
      break;
    }
  }
  libusb_exit(nullptr);
  return *vid == 0 ? 1 : 0;
}

int comm_open(std::uint16_t vid, std::uint16_t pid) {
  LOG(LOG_COMM_FX, "Open VID/PID %04X/%04X\n", vid, pid);
  int result = libusb_init(&g_context);
  if (result < 0) {
    g_context = nullptr;
    error_set("libusb init failed <%s>\n", libusb_error_name(result));
    return fail_logged();
  }
  libusb_set_option(g_context, LIBUSB_OPTION_LOG_LEVEL, 3);
  unsigned waited = 0;
  for (;;) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(g_context, &list);
    if (count < 0) {
      error_set("Error: libusb get device list failed");
      return fail_logged();
    }
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device_descriptor desc{};
      if (libusb_get_device_descriptor(list[i], &desc) == 0 && desc.idVendor == vid && desc.idProduct == pid) {
        // A device that is present but cannot be opened yet leaves the handle null, so the loop
        // tries again until the time-out.
        if (libusb_open(list[i], &g_handle) < 0) g_handle = nullptr;
        break;
      }
    }
    // An opened handle keeps its own reference to the device, so the list can be released here.
    libusb_free_device_list(list, 1);
    if (g_handle != nullptr) break;
    comm_sleep_ms(kPollStepMs);
    waited += kPollStepMs;
    if (waited > g_timeout_ms) {
      error_set("Error: enumerataion timeout\n");
      return fail_logged();
    }
  }
  if (libusb_claim_interface(g_handle, 0) < 0) {
    error_set("Error: libusb claim interface 0 failed");
    return fail_logged();
  }
  // The ids are stored only once the interface is claimed.
  g_vid = vid;
  g_pid = pid;
  return 0;
}

int comm_write(const std::uint8_t* data, std::size_t len) {
  if (write_chunks(data, len) != 0) return 1;
  if (log_test(LOG_COMM_RXTX)) {
    make_dump(data, len);
    LOG(LOG_COMM_RXTX, "TX: %s\n", g_dump);
  }
  return 0;
}

int comm_write_raw(const std::uint8_t* data, std::size_t len) { return write_chunks(data, len); }

int comm_read(std::uint8_t* buf, std::size_t len) {
  LOG(LOG_COMM_FX, "comm_read: %zu bytes\n", len);
  std::size_t received = 0;
  unsigned waited = 0;
  // The body runs at least once, so even a length of 0 makes one transfer.
  do {
    // Each pass waits 20 ms less than the one before, but never 0 ms: libusb takes 0 as "no limit".
    const unsigned timeout = std::max(g_timeout_ms > waited ? g_timeout_ms - waited : 0u, 1u);
    const int want = static_cast<int>(std::min<std::size_t>(len - received, INT_MAX));
    int moved = 0;
    const int result = g_handle == nullptr
                           ? LIBUSB_ERROR_NO_DEVICE
                           : libusb_bulk_transfer(g_handle, kEndpointIn, buf + received, want, &moved, timeout);
    if (result < 0) {
      error_set("Error: Read failed <%s> \n", libusb_error_name(result));
      return fail_logged();
    }
    comm_sleep_ms(kReadStepMs);
    waited += kReadStepMs;
    // Counts 20 ms for each pass, not the time spent in the transfer. At 1000 ms the fiftieth pass
    // is the last that can complete a read.
    if (waited > g_timeout_ms) {
      error_set("Error: read timeout\n");
      return 1;
    }
    received += static_cast<std::size_t>(moved);
  } while (received < len);
  if (log_test(LOG_COMM_RXTX)) {
    make_dump(buf, len);
    LOG(LOG_COMM_RXTX, "RX: %s\n", g_dump);
  }
  return 0;
}

void comm_close() {
  // libusb wants handles closed before their context is released. The null checks and resets allow
  // repeated calls.
  if (g_handle != nullptr) libusb_close(g_handle);
  g_handle = nullptr;
  if (g_context != nullptr) libusb_exit(g_context);
  g_context = nullptr;
  g_vid = 0;
  g_pid = 0;
  LOG(LOG_COMM_FX, "Comm closed\n");
}

int comm_get_vid_pid(std::uint16_t* vid, std::uint16_t* pid) {
  *vid = g_vid;
  *pid = g_pid;
  return (g_vid == 0 || g_pid == 0) ? 1 : 0;
}

int comm_get_error(char* dst, std::size_t len) { return error_report("comm_get_error", 285, dst, len); }
