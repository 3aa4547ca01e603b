#pragma once
// The controller's register protocol over I2C: its I2C registers at 0x48, the internal (AHB)
// addresses the tool uses, and the values the controller answers with. The handshake values are
// fixed here once, for the tool and for the simulated controller of the tests.

#include <cstdint>

namespace panelwright::orvan {

// I2C registers (first byte of every write).
inline constexpr std::uint8_t kRegAddress = 0x00;    // AHB address, then the data of a write
inline constexpr std::uint8_t kRegData = 0x08;       // AHB data, read after the register number
inline constexpr std::uint8_t kRegDirection = 0x0C;  // 0x00 = read
inline constexpr std::uint8_t kRegBurstCtrl = 0x0D;  // 0x12 | auto-increment
inline constexpr std::uint8_t kRegBurstEnable = 0x13;
inline constexpr std::uint8_t kBurstEnableValue = 0x31;
inline constexpr std::uint8_t kBurstCtrlValue = 0x12;
inline constexpr std::uint8_t kRegKey1 = 0x31;
inline constexpr std::uint8_t kRegKey2 = 0x32;

// The handshake values.
inline constexpr std::uint8_t kSafeModeKey1 = 0x27;  // written to register 0x31
inline constexpr std::uint8_t kSafeModeKey2 = 0x95;  // written to register 0x32
inline constexpr std::uint8_t kStopRequest = 0xA5;   // at 0x9000005C, byte 0
inline constexpr std::uint8_t kStopAck = 0x87;       // read back at 0x9000005C once stopped
inline constexpr std::uint8_t kStateRunning = 0x05;  // 0x900000A8, byte 0
inline constexpr std::uint8_t kStateSafeMode = 0x0C;
inline constexpr std::uint8_t kResetDone0 = 0x00;    // 0x900000E4, bytes 0 and 1 after a reset
inline constexpr std::uint8_t kResetDone1 = 0x48;
inline constexpr std::uint32_t kReloadDone = 0x72C0A55A;  // 0x100072C0 once the firmware reloaded
inline constexpr std::uint8_t kHidStartMain = 0x5A;        // report 11: begin a main-code update
inline constexpr std::uint8_t kHidStartBootloader = 0x5B;  // report 11: begin a bootloader update

// AHB addresses.
inline constexpr std::uint32_t kAhbIcVersion = 0x10007000;
inline constexpr std::uint32_t kAhbPanelFwVersion = 0x10007004;
inline constexpr std::uint32_t kAhbCustomerId = 0x10007008;
inline constexpr std::uint32_t kAhbProjectId = 0x10007014;
inline constexpr std::uint32_t kAhbVidPid = 0x10007050;
inline constexpr std::uint32_t kAhbFwIdVersion = 0x10007054;
inline constexpr std::uint32_t kAhbTouchDisplay = 0x10007084;
inline constexpr std::uint32_t kAhbPost0 = 0x10007F00;
inline constexpr std::uint32_t kAhbPost1 = 0x100072EC;
inline constexpr std::uint32_t kAhbPost2 = 0x10007F04;
inline constexpr std::uint32_t kAhbPost3 = 0x10007294;
inline constexpr std::uint32_t kAhbReloadFlag = 0x100072C0;
inline constexpr std::uint32_t kAhbStatus0 = 0x10007F40;
inline constexpr std::uint32_t kAhbState = 0x900000A8;
inline constexpr std::uint32_t kAhbStatus1 = 0x900000E8;
inline constexpr std::uint32_t kAhbResetStatus = 0x900000E4;
inline constexpr std::uint32_t kAhbStop = 0x9000005C;
inline constexpr std::uint32_t kAhbPowerSaving = 0x900000A0;
inline constexpr std::uint32_t kAhbSafeModeAck = 0x80020020;
inline constexpr std::uint32_t kAhbFlashAccess = 0x80000040;
inline constexpr std::uint32_t kAhbSpiCtrl = 0x80000010;
inline constexpr std::uint32_t kAhbSpiFormat = 0x80000020;
inline constexpr std::uint32_t kAhbSpiInstruction = 0x80000024;
inline constexpr std::uint32_t kAhbSpiAddress = 0x80000028;
inline constexpr std::uint32_t kAhbSpiData = 0x8000002C;
inline constexpr std::uint32_t kAhbCrcStart = 0x80050020;
inline constexpr std::uint32_t kAhbCrcCommand = 0x80050028;
inline constexpr std::uint32_t kAhbCrcBusy = 0x80050000;
inline constexpr std::uint32_t kAhbCrcResult = 0x80050018;

inline constexpr std::uint32_t kSpiCtrlValue = 0x00020780;
inline constexpr std::uint32_t kFormatWriteEnable = 0x47000000;
inline constexpr std::uint32_t kFormatSectorErase = 0x67000000;
inline constexpr std::uint32_t kFormatPageProgram = 0x610FF000;
inline constexpr std::uint32_t kFormatReadStatus = 0x42000003;
inline constexpr std::uint8_t kSpiWriteEnable = 0x06;
inline constexpr std::uint8_t kSpiSectorErase = 0x20;
inline constexpr std::uint8_t kSpiPageProgram = 0x02;
inline constexpr std::uint8_t kSpiReadStatus = 0x05;
inline constexpr std::uint32_t kCrcCommand = 0x99u << 16;

inline constexpr std::uint32_t kSectorSize = 4096;
inline constexpr std::uint32_t kPageSize = 256;
inline constexpr std::uint32_t kPageHead = 16;  // bytes sent before the program instruction
inline constexpr std::uint32_t kDefaultBurnLength = 0x3C000;
inline constexpr std::uint32_t kMaxCrcLength = 0xFFFF * 4;  // what the CRC command's word count holds
inline constexpr std::size_t kMaxRegisterWrite = 251;

}  // namespace panelwright::orvan
