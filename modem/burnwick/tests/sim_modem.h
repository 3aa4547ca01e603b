// A simulated MZ905-HD modem at the level of the USB bulk pipe: its boot ROM (sync, PSI upload)
// and its second-stage loader (EBL upload, then EBL2_16 frames), answering byte by byte what a
// real module would. Shared by the in-process protocol tests and the umockdev-served end-to-end
// tests.
//
// Answer values. The download protocol leaves these to us; burnwick expects the same values.
// 16-bit answers travel little-endian.
//
// | answer                         | 058b:0041       | 8087:07ef | 8087:0716         | 8087:07f5 | other ids |
// |--------------------------------|-----------------|-----------|-------------------|-----------|-----------|
// | PSI-alive                      | 0xA0A1 (or alt. | 0xA0B1    | 0xA0C1 (never     | 0xA0D1    | 0x0000    |
// |                                | 0xA0A2)         |           | asked)            |           |           |
// | Load-EBL command               | (not sent)      | 0xB0B1    | (not sent)        | 0xB0D1    | 0x0000    |
// | EBL length                     | 0xC0A1          | 0xC0B1    | 0xC0C1            | 0xC0D1    | 0x0000    |
// | PSI upload acknowledgement     | 0x01 on every model                                                     |
// | boot-ROM failure byte          | 0xFF (as acknowledgement or as status)                                  |
// | accepted status bytes          | 0x02, 0x03, 0x04 (this simulator sends 0x03; 8087:0716 sends 0x03 0x00) |
// | EBL load success / failure     | 0xA5vv / 0x5Avv, vv = the first byte of the version block               |
//
// Further choices of this simulator (burnwick takes them as they come):
// - sync reply 0x00 and the version block's length; the version block is 16 bytes from 0x42 up;
//   8087:0716 announces 18 and sends 16;
// - EBL info block (76 bytes): version numbers 3 and 14 at offsets 4 and 8, the name "SIMEBL" at
//   12, flags 0x01 at 0x32, 0xBEEF at 0x36, 0x00 at 0x39, 0xFF at 0x40, other bytes 0;
// - every frame is answered with a frame of the same type and size whose payload is the status
//   1 (u16), except the reset frame, which gets no answer.
// Like the loader, it refuses (as a protocol violation) a frame of a bad checksum, length or
// padding, a frame out of its stage, a block before its set-address frame, custom-pack data before
// a start frame, an end frame that does not follow custom-pack data, and anything after the reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

enum class SimFault {
  kNone,
  kAckFailure,        // the boot ROM's failure byte instead of the acknowledgement
  kAckOther,          // another byte instead of the acknowledgement
  kStatusFailure,     // failure byte as status
  kStatusOther,       // a status byte outside the accepted set
  kAliveWrong,        // a wrong PSI-alive answer
  kAliveAlternative,  // 058b:0041's second PSI-alive answer
  kLoadEblWrong,      // a wrong answer to the Load-EBL command
  kEblLengthWrong,    // a wrong answer to the EBL length
  kEblLoadFailure,    // the failure pattern after the EBL upload
  kEblLoadOther,      // another answer after the EBL upload
  kEblNameUnterminated,
  kEblFlagsClear,     // bit 0 of the info block's flags byte clear
  kVersionTooShort,   // 8087:0716 announcing a version block of 1 byte
  kProtConfStatus,    // ProtConf answered with status 0
  kSecStartStatus,    // ReqSecStart answered with status 0
  kSecEndStatus,      // ReqSecEnd answered with status 0
};

struct SimErrorRecord {
  std::uint16_t component;
  std::uint16_t line;
  std::uint16_t error_class;
  std::uint16_t code;
};

struct SimConfig {
  std::uint16_t vid = 0x8087;
  std::uint16_t pid = 0x07f5;
  SimFault fault = SimFault::kNone;
  // Answer the error_on_nth frame of type error_on_type with an error report of these records.
  std::uint16_t error_on_type = 0;
  int error_on_nth = 1;
  std::vector<SimErrorRecord> error_records;
  // Answer the Nth frame reply of the run, whatever its type, with that error report (0: none).
  int error_on_reply = 0;
  // Most bytes one bulk IN transfer delivers (0: a whole answer).
  std::size_t max_in = 0;
  // Keep every transfer's bytes (off for large downloads).
  bool record_transfers = true;
};

class SimModem {
 public:
  explicit SimModem(const SimConfig& config);

  // One bulk OUT transfer. False once the host broke the protocol (see violation()).
  bool write(const std::uint8_t* data, std::size_t len);
  // One bulk IN transfer: up to len bytes of the next queued answer; 0 when nothing is queued.
  std::size_t read(std::uint8_t* buf, std::size_t len);

  const std::string& violation() const { return violation_; }

  struct Transfer {
    bool in;
    std::vector<std::uint8_t> data;
  };
  struct FlashRun {  // what was written from one set-address frame on
    std::uint32_t addr;
    std::vector<std::uint8_t> data;
  };

  // What the modem saw.
  std::vector<Transfer> transfers;
  int syncs = 0;
  std::vector<std::uint8_t> psi;
  std::vector<std::uint8_t> ebl;
  std::vector<std::uint8_t> prot_conf;
  std::vector<std::uint16_t> frames;  // the type of every frame received, in order
  std::vector<std::vector<std::uint8_t>> sec_packs;
  std::vector<std::uint32_t> block_lengths;
  std::vector<FlashRun> flash;
  std::vector<std::uint8_t> custom_pack;
  int custom_starts = 0;
  int custom_ends = 0;
  std::vector<std::uint16_t> custom_start_lengths;
  bool reset = false;
  std::uint64_t bytes_out = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t payload = 0;  // image bytes written to flash or the custom pack

  // The EBL info block this modem sends, and the block it expects back in ProtConf.
  std::vector<std::uint8_t> info_block() const;
  std::vector<std::uint8_t> expected_prot_conf() const;

 private:
  enum class Stage { kSync, kPsiHeader, kPsiData, kLoadEbl, kEblLength, kEblData, kProtConf, kFrames, kRaw, kDone };

  bool step();
  void fail(const std::string& why);
  void queue(std::vector<std::uint8_t> answer);
  void queue_u16(std::uint16_t value);
  void reply(std::uint16_t type, std::uint16_t status, std::size_t size);
  void after_psi();
  void after_ebl();
  void on_frame(const std::vector<std::uint8_t>& frame);

  SimConfig config_;
  Stage stage_ = Stage::kSync;
  std::size_t need_ = 4;
  std::vector<std::uint8_t> input_;
  std::deque<std::vector<std::uint8_t>> answers_;
  std::size_t answer_offset_ = 0;
  std::string violation_;
  std::vector<std::uint8_t> version_;
  std::vector<int> reply_counts_ = std::vector<int>(0x10000, 0);
  int replies_ = 0;
  std::uint16_t last_frame_ = 0;
};

// The answer values of the table above for one model.
struct SimModelAnswers {
  std::uint16_t psi_alive;
  std::uint16_t psi_alive_alt;
  std::uint16_t load_ebl;
  std::uint16_t ebl_length;
};
SimModelAnswers sim_model_answers(std::uint16_t vid, std::uint16_t pid);
