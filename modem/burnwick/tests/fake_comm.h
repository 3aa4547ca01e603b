// A transport for in-process tests: comm.h's operations over a SimModem instead of libusb.
#pragma once

#include <cstdint>

class SimModem;

// Serves comm_write and comm_read from sim as the open device vid:pid (no device when null).
void fake_comm_attach(SimModem* sim, std::uint16_t vid, std::uint16_t pid);
