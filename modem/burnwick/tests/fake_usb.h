// A simulated USB bus and clock in place of libusb-1.0 for in-process tests of burnwick's transport
// (comm.cc) and of the download over it. Each device is a SimModem; the bus records every call
// comm.cc makes, in order, and can make any one of them fail.
//
// Bulk IN: a transfer takes the next queued answer's bytes (at most in_piece of them when set),
// after in_delay_ms of simulated time. A transfer whose timeout is shorter than that delay, or that
// finds nothing queued, ends with LIBUSB_ERROR_TIMEOUT once its timeout has passed, as on a real bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "container_builder.h"
#include "log.h"
#include "proc.h"

class SimModem;

struct FakeUsbDevice {
  std::uint16_t vid;
  std::uint16_t pid;
  SimModem* sim = nullptr;        // null: a device that answers nothing
  bool descriptor_fails = false;  // its descriptor cannot be read
};

struct FakeUsb {
  std::vector<FakeUsbDevice> devices;  // in list order

  // Faults, each counted from 1 over the whole run (0: none).
  int init_fails = 0;          // LIBUSB_ERROR_NO_MEM from every libusb_init
  int list_fails_from = 0;     // every device list from the Nth on cannot be taken
  bool open_fails = false;     // libusb_open refuses (LIBUSB_ERROR_ACCESS)
  bool claim_fails = false;    // the interface is busy (LIBUSB_ERROR_BUSY)
  int out_error_at = 0;        // the Nth bulk OUT ends with LIBUSB_ERROR_IO, moving nothing
  int out_short_at = 0;        // the Nth bulk OUT moves one byte less than asked
  int in_error_at = 0;         // the Nth bulk IN ends with LIBUSB_ERROR_IO
  std::size_t in_piece = 0;    // most bytes one bulk IN moves (0: the whole answer)
  unsigned in_delay_ms = 0;    // simulated time before each bulk IN's bytes arrive

  // What comm.cc did, one line per call: "init", "exit", "option 3", "list", "open 8087:07f5",
  // "claim 0", "close", "out 02 <len> t=<ms> <bytes>", "in 83 <len> t=<ms> -> <got>", "sleep <ms>".
  // OUT bytes are written by render() unless record_data is false.
  std::vector<std::string> events;
  bool record_data = true;
  std::uint64_t now_ms = 0;
  int lists = 0;
  int outs = 0;
  int ins = 0;
  int contexts = 0;  // libusb contexts open now
  int handles = 0;   // device handles open now
};

// The bus comm.cc sees; fake_usb_reset() empties it.
FakeUsb& fake_usb();
void fake_usb_reset();

// Up to 16 bytes in hexadecimal; longer data as its length, first 16 bytes and a hash of all.
std::string render(const std::uint8_t* data, std::size_t len);
std::string render(const std::vector<std::uint8_t>& data);

// For the download tests: a bus with the one device sim as vid:pid, opened through comm_open
// (nothing when sim is null); the transport is closed first.
void fake_comm_attach(SimModem* sim, std::uint16_t vid, std::uint16_t pid);

// The fixture of the download tests: the protocol log on standard output, a temporary directory
// for containers, and runs of the download against a simulated modem over the simulated bus.
class DownloadFixture : public testing::Test {
 protected:
  void SetUp() override {
    log_open("stdout");
    log_enable(LOG_PROC_FX);
  }
  void TearDown() override {
    fake_comm_attach(nullptr, 0, 0);
    log_close();
  }

  // Runs the download of the containers with sim as the open device vid:pid; what it printed
  // goes to printed_.
  int run(SimModem& sim, std::uint16_t vid, std::uint16_t pid, const std::vector<std::string>& paths) {
    fake_comm_attach(&sim, vid, pid);
    std::vector<const char*> argv;
    for (const std::string& p : paths) argv.push_back(p.c_str());
    testing::internal::CaptureStdout();
    const int result = download_run(argv.data(), static_cast<int>(argv.size()));
    printed_ = testing::internal::GetCapturedStdout();
    return result;
  }

  TempDir dir_;
  std::string printed_;
};
