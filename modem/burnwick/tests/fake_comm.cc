/*
 * Serves the comm transport calls from an in-process SimModem. fake_comm_attach sets the state the
 * other functions share, so it has to come first. Before it, or after a null attach, waiting and
 * opening return 1, as does a read or write of at least one byte.
 */
#include "fake_comm.h"

#include "comm.h"
#include "error.h"
#include "sim_modem.h"

namespace {
SimModem* g_sim = nullptr;
std::uint16_t g_vid = 0;
std::uint16_t g_pid = 0;
unsigned g_timeout_ms = 1000;
}  // namespace

void fake_comm_attach(SimModem* sim, std::uint16_t vid, std::uint16_t pid) {
  g_sim = sim;
  // Without a sim both ids become 0, the value comm_get_vid_pid reports as failure.
  g_vid = sim != nullptr ? vid : 0;
  g_pid = sim != nullptr ? pid : 0;
  g_timeout_ms = 1000;
}

void comm_set_timeout(unsigned milliseconds) { g_timeout_ms = milliseconds; }

unsigned comm_get_timeout() { return g_timeout_ms; }

int comm_wait_for_device(std::uint16_t* vid, std::uint16_t* pid) {
  *vid = g_vid;
  *pid = g_pid;
  return g_sim == nullptr ? 1 : 0;
}

int comm_open(std::uint16_t, std::uint16_t) { return g_sim == nullptr ? 1 : 0; }

int comm_write(const std::uint8_t* data, std::size_t len) {
  if (len == 0) return 0;  // like the USB transport: no transfer at all
  if (g_sim == nullptr || !g_sim->write(data, len)) {
    error_set("Error: Write failed <%s>\n", "LIBUSB_ERROR_PIPE");
    return 1;
  }
  return 0;
}

int comm_write_raw(const std::uint8_t* data, std::size_t len) { return comm_write(data, len); }

int comm_read(std::uint8_t* buf, std::size_t len) {
  std::size_t received = 0;
  // Gathers pieces until len is reached: with len 8, reads of 3 and then 5 bytes end the loop.
  // When a later piece fails, the earlier ones are already in buf.
  while (received < len) {
    const std::size_t n = g_sim != nullptr ? g_sim->read(buf + received, len - received) : 0;
    if (n == 0) {
      // Nothing will come: where a real device would let the time-out pass, fail at once.
      error_set("Error: read timeout\n");
      return 1;
    }
    received += n;
  }
  return 0;
}

void comm_close() {}

int comm_get_vid_pid(std::uint16_t* vid, std::uint16_t* pid) {
  *vid = g_vid;
  *pid = g_pid;
  return (g_vid == 0 || g_pid == 0) ? 1 : 0;
}

int comm_get_error(char* dst, std::size_t len) { return error_report("comm_get_error", 285, dst, len); }
