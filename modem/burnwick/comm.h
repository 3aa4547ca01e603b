// USB transport of burnwick: the wait for a supported device and bulk transfers over libusb-1.0.
#pragma once

#include <cstddef>
#include <cstdint>

// Bounds the device waits, every bulk transfer and every read. 1000 ms until set.
void comm_set_timeout(unsigned milliseconds);
unsigned comm_get_timeout();

// Waits for one of the supported devices (058b:0041, 8087:07ef, 8087:0716, 8087:07f5), comparing
// the devices in list order. Gives the ids found, or zeros after the time-out; 0 when found, else 1.
int comm_wait_for_device(std::uint16_t* vid, std::uint16_t* pid);

int comm_open(std::uint16_t vid, std::uint16_t pid);
// Bulk OUT in pieces of at most 1 MiB, with a dump of the data on LOG_COMM_RXTX.
int comm_write(const std::uint8_t* data, std::size_t len);
// The same without the dump, for raw image data.
int comm_write_raw(const std::uint8_t* data, std::size_t len);
// Bulk IN until len bytes have arrived.
int comm_read(std::uint8_t* buf, std::size_t len);
void comm_close();
// The open device's ids; 1 when either is 0.
int comm_get_vid_pid(std::uint16_t* vid, std::uint16_t* pid);
int comm_get_error(char* dst, std::size_t len);

// The transport's waits (comm_clock.cc; tests bring a simulated clock).
void comm_sleep_ms(unsigned milliseconds);
