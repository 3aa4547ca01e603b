// The download protocol of burnwick: boot of the modem's loaders over its boot ROM, then the
// containers' files in frames of the loader's framed protocol (EBL2_16), then a reset.
#pragma once

#include <cstddef>
#include <cstdint>

// Downloads the containers, in order, to the open device. 0 on success, 1 on failure.
int download_run(const char* const* paths, int count);

// EBL2_16 frames: checksum (u16), type (u16), payload length (u32), payload; little-endian.
constexpr std::size_t kFrameHeaderSize = 8;
constexpr std::size_t kFrameBufferSize = 8 + 16384;      // download frames and their replies
constexpr std::size_t kConfFrameBufferSize = 8 + 2048;   // ProtConf and its reply

enum FrameType : std::uint16_t {
  kFrameErrorReport = 0x0041,
  kFrameProtConf = 0x0086,
  kFrameReqSecStart = 0x0204,
  kFrameReqSecEnd = 0x0205,
  kFrameReset = 0x0208,
  kFrameSetAddress = 0x0802,
  kFrameCustomControl = 0x080C,
  kFrameCustomData = 0x080D,
  kFrameBlockLength = 0x080F,
};

std::uint16_t frame_checksum(std::uint16_t type, const std::uint8_t* payload, std::uint32_t length);
// Builds a zero-filled frame of buffer_size bytes; 1 (with the error text) when the payload does
// not fit.
int frame_build(std::uint8_t* buffer, std::size_t buffer_size, std::uint16_t type, const std::uint8_t* payload,
                std::uint32_t length);
// 1 when the frame is an error report (type 0x0041), after setting the error text from its
// records; else 0.
int frame_check_error_report(const std::uint8_t* frame);
