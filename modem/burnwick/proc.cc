/*
 * Takes a modem from its boot ROM to a finished download. download_run parses a container; for the
 * first one, boot sends the PSI and then the EBL, compares the modem's answers, and sends ProtConf
 * as the first framed message. After that download_type writes the records type by type. Helpers
 * return 0 or 1, and the || chains stop at the first failure, so no later step is sent after it.
 * The device IDs, the expected answers, the version block and one frame buffer per direction are
 * shared, and members are read from the container that meta_parse left open.
 */
#include "proc.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include "comm.h"
#include "error.h"
#include "fls3.h"
#include "log.h"
#include "meta.h"

namespace {

// Answers that the modem sends back. 16-bit answers arrive little-endian.
constexpr std::uint8_t kBootRomAck = 0x01;
constexpr std::uint8_t kBootRomFailure = 0xFF;
constexpr std::uint8_t kBootRomStatusAccepted[] = {0x02, 0x03, 0x04};
constexpr std::uint8_t kEblLoadSuccessHigh = 0xA5;  // the low byte is the version block's first byte
constexpr std::uint8_t kEblLoadFailureHigh = 0x5A;

// What a given model is expected to answer. download_run copies the matching entry to g_answers.
// The two entries with load_ebl 0 belong to the models for which upload_ebl skips that command, so
// their 0 is not compared.
struct ModelAnswers {
  std::uint16_t vid;
  std::uint16_t pid;
  std::uint16_t psi_alive;
  std::uint16_t psi_alive_alt;  // 058b:0041 only
  std::uint16_t load_ebl;
  std::uint16_t ebl_length;
};

// A model without an entry expects 0 for each answer.
constexpr ModelAnswers kModelAnswers[] = {
    {0x058b, 0x0041, 0xA0A1, 0xA0A2, 0x0000, 0xC0A1},
    {0x8087, 0x07ef, 0xA0B1, 0x0000, 0xB0B1, 0xC0B1},
    {0x8087, 0x0716, 0xA0C1, 0x0000, 0x0000, 0xC0C1},
    {0x8087, 0x07f5, 0xA0D1, 0x0000, 0xB0D1, 0xC0D1},
};

// Both sync forms send the same four bytes, A T A T; they differ in whether these go out as two
// writes or as one. kNone makes sync_boot_rom refuse the model before anything is sent.
enum class SyncForm { kNone, kTwoByte, kFourByte };

constexpr unsigned kProtocolTimeoutMs = 101530;
constexpr std::size_t kBlockSize = 0x100000;
// Must not exceed kBlockSize, because both download paths share the buffer allocated in
// download_type. A block plus the frame header must also fit kFrameBufferSize, or frame_build
// refuses it.
constexpr std::size_t kCustomBlockSize = 0x4000;
constexpr std::size_t kSecPackSize = 2048;
constexpr std::size_t kEblInfoSize = 76;
constexpr std::size_t kEblInfoName = 12;
constexpr std::uint8_t kLoadEblCommand[] = {0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00};
constexpr std::uint8_t kResetPayload[] = {0x01, 0x10, 0x11, 0x00};

constexpr const char* kComponentNames[] = {
    "version", "EBL2_error", "ebl", "prot", "usart0", "EBL2_flash_drv_nor", "EBL2_storage_nor", "comm_dev",
    "platform", "cryptoAPI", "dslb_rsa_init", "EBL2_stubs", "rsa_vorlux", "sha1_vorlux", "EBL2_security",
    "error_app", "flashlogic_app", "main_app", "prot_1_16_app", "security_app", "storage_app", "asc0_drv",
    "asc1_drv", "comm_drv", "rsa_vorlux_drv", "rsa_vorlux_init_drv", "sha1_vorlux_drv", "crypto_hal_drv",
    "flash_drv", "platform_drv", "prot_2_32_app", "prot_3_32_app", "storage_nor", "storage_sd", "storage_nand",
    "storage_onenand", "storage_ram", "storage_emmc", "storage_pcm", "Test_file",
};

// Two lists in one: class 0 codes index from the start and class 1 codes from entry 42, the second
// "No error.". Class 0 code 5 is "Invalid hash"; class 1 code 1 is entry 43, "No room for more
// free text error messages."
constexpr const char* kErrorTexts[] = {
    "No error.",
    "Security failure.",
    "Invalid ticket.",
    "Ticket read failure.",
    "SHA1 hashing error.",
    "Invalid hash",
    "Download element type mishmatch.",
    "Exception log version check failed.",
    "Installed version check failed.",
    "Download element type not code as expected.",
    "Storage was not idle when starting erase.",
    "Load map not used.",
    "Load map area address error.",
    "Load map area length error.",
    "Erase error",
    "Invalid write address.",
    "Read address not in range.",
    "Exception log erase failure.",
    "Exception log write failure.",
    "Erase load map out of range.",
    "Write load map out of range.",
    "Bad RSA length.",
    "Bad RSA block.",
    "Bad RSA data.",
    "RSA decryption failed.",
    "Erase out of block.",
    "Get block boundaries failed.",
    "Version mismatch.",
    "Invalid data length.",
    "Write failed.",
    "Read failed.",
    "Invalid EBL version.",
    "Invalid sec-pack.",
    "HW EPOCH not valid.",
    "Invalid input used in function.",
    "Unable to decode security content.",
    "Upload is not allowed.",
    "Only allowed when not in session.",
    "Erase all flash is not allowed.",
    "There is not room for all the sec packs in the reserved area.",
    "Test",
    "ELF",
    "No error.",
    "No room for more free text error messages.",
    "Handling package type: ReqFlashEraseStart failed.",
    "Handling package type: ReqFlashEraseCheck failed.",
    "Handling package type: ReqFlashWriteBlock failed.",
    "Handling package type: ReqFlashReadBlock failed.",
    "Handling package type: ReqFlashSetAddress failed.",
    "Handling package type: ReqFlashId failed.",
    "Handling package type: ReqCfiInfo_1 failed.",
    "Handling package type: ReqCfiInfo_2 failed.",
    "Handling package type: ReqSecStart failed.",
    "Handling package type: ReqSecEnd failed.",
    "Handling package type: CnfBaudChange failed.",
    "The received package had CRC error.",
    "The HW struct did not contain a valid CS number.",
    "Erase address outside phycical flash range.",
    "Request to start erase but state machine was not idle.",
    "Request to start programming but state machine was not idle.",
    "Request to get device metrics but state machine was not idle.",
    "Request to set device metrics but state machine was not idle.",
    "Flash device reset failed.",
    "Flash device erase setup failed.",
    "Flash device check busy failed.",
    "Flash device programming failed.",
    "Flash device CRC calculation failed.",
    "Flash device read failed.",
    "Flash device initialization failed.",
    "Brevant EFP mode setup failed.",
    "Brevant EFP voltage check failed.",
    "Brevant EFP mode program failed.",
    "Can not program at odd address.",
    "Spansion device timeout.",
    "Spansion buffered programming failed.",
    "Unknown flash command set.",
    "Primitive not supported by Upload EBL.",
    "Upload EBL error: Storage layer FLASH write attempt.",
    "Upload EBL error: Undef. write driver function called.",
    "A package checksum error was detected by the protocol.",
    "Protocol SOT or EOT marker is corrupted.",
    "Request to read but state machine was not idle.",
    "Unknown message type received.",
    "Protocol failed in the communication driver call.",
    "Request to get serial number but state machine was not idle.",
    "Request to get block boundaries but state machine was not idle.",
    "Request to setup hw but state machine was not initialized/idle.",
    "Request to write area within area occupied by the ROM or internal-RAM.",
    "Error in EBL.",
    "Error setting NVM options.",
    "Error handling NVM.",
    "Length of received NVM option list is too long.",
    "NVM list tag is unknown.",
    "Handling package type: ReqOutOfSessionControl failed.",
    "Handling package type: ReqOutOfSessionDataWrite failed.",
    "Handling package type: ReqOutOfSessionDataRead failed.",
    "Not enough available space in secure area.",
    "Cannot find certificate in secure area.",
    "The secure area range was exceeded.",
    "Error occured while updating backup buffers for secure area.",
    "The secure area has been corrupted.",
    "Invalid certificate.",
    "Signature validation failed.",
    "XML handling failed.",
    "Payload size exceeds the max size.",
    "Request to write area outside the allowed range.",
    "storage_clock",
    "storage_end",
    "storage_erase",
    "storage_get_block_boundaries",
    "storage_get_device_metrics",
    "storage_get_device_serial",
    "storage_hw_setup",
    "storage_init",
    "storage_is_busy",
    "storage_is_empty",
    "storage_is_erasing",
    "storage_read",
    "storage_setup_boundary_table",
    "storage_set_address",
    "storage_set_device_metrics",
    "storage_start",
    "storage_write",
    "storage_io_ctrl",
    "get_storage_type",
    "erase_all_flash",
    "Partition not present in flash resident partition table.",
    "There is not room for all the sec packs in the reserved area.",
    "Time stamp in image to flash to old.",
    "Error updating VRL.",
    "Test",
};

// A lost or doubled entry would shift the texts after it, so the counts are fixed here.
static_assert(std::size(kComponentNames) == 40);
static_assert(std::size(kErrorTexts) == 131);

// Per-run state.
ModelAnswers g_answers{};
std::uint16_t g_vid = 0;
std::uint16_t g_pid = 0;
// The length byte from the boot ROM is at most 255, so the version cannot overrun this array. Byte
// 0 is needed again when upload_ebl checks the load answer.
std::uint8_t g_version[256];
std::uint8_t g_frame[kFrameBufferSize];
std::uint8_t g_reply[kFrameBufferSize];

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

void put_le16(std::uint8_t* p, std::uint16_t value) {
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
}

void put_le32(std::uint8_t* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

bool is_model(std::uint16_t vid, std::uint16_t pid) { return g_vid == vid && g_pid == pid; }

std::uint8_t xor_of(const std::uint8_t* data, std::size_t len) {
  std::uint8_t result = 0;
  for (std::size_t i = 0; i < len; ++i) result ^= data[i];
  return result;
}

std::unique_ptr<std::uint8_t[]> allocate(std::size_t size) {
  // A zero-sized loader still gets a valid buffer.
  return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[size > 0 ? size : 1]);
}

int send(const std::uint8_t* data, std::size_t len) {
  if (comm_write(data, len) == 0) return 0;
  comm_get_error(nullptr, 0);
  return 1;
}

int send_raw(const std::uint8_t* data, std::size_t len) {
  if (comm_write_raw(data, len) == 0) return 0;
  comm_get_error(nullptr, 0);
  return 1;
}

int receive(std::uint8_t* buf, std::size_t len) {
  if (comm_read(buf, len) == 0) return 0;
  comm_get_error(nullptr, 0);
  return 1;
}

int receive_u16(std::uint16_t* value) {
  std::uint8_t answer[2];
  if (receive(answer, sizeof answer) != 0) return 1;
  *value = le16(answer);
  return 0;
}

int container_failure() {
  fls3_get_error(nullptr, 0);
  fls3_deselect();
  return 1;
}

// Reads size bytes of the member whose name contains name into a new buffer.
// The size is checked against the member before anything is allocated.
int load_member(const char* name, std::size_t size, std::unique_ptr<std::uint8_t[]>* out) {
  if (fls3_select(name) != 0 || fls3_check_length(size) != 0) return container_failure();
  *out = allocate(size);
  if (*out == nullptr) {
    fls3_deselect();
    error_set("Malloc failed for psi code\n");
    return 1;
  }
  if (fls3_read(out->get(), size) != 0) return container_failure();
  fls3_deselect();
  return 0;
}

int find_boot_file(const char* type, BootFile* boot) {
  if (meta_find_boot_file(type, boot) == 0) return 0;
  meta_get_error(nullptr, 0);
  return 1;
}

// Sends a frame in a zero-filled buffer of buffer_size bytes.
int send_frame(std::uint16_t type, const std::uint8_t* payload, std::uint32_t length,
               std::size_t buffer_size = kFrameBufferSize) {
  // The payload must not point into g_frame, which frame_build clears before it copies. The whole
  // buffer is sent, not just header and payload, and buffer_size may not exceed kFrameBufferSize.
  if (frame_build(g_frame, buffer_size, type, payload, length) != 0) return 1;
  return send(g_frame, buffer_size);
}

// Reads a reply of buffer_size bytes into g_reply and fails on an error report.
int receive_reply(std::size_t buffer_size = kFrameBufferSize) {
  if (receive(g_reply, buffer_size) != 0) return 1;
  return frame_check_error_report(g_reply);
}

// The first 16 bits of the payload in g_reply; the requests that check it expect 1. It has meaning
// only after a receive_reply that returned 0, and the next reply overwrites it.
std::uint16_t reply_status() { return le16(g_reply + kFrameHeaderSize); }

int sync_boot_rom() {
  SyncForm form = SyncForm::kNone;
  if (is_model(0x8087, 0x07f5)) {
    form = SyncForm::kFourByte;
  } else if (is_model(0x8087, 0x07ef) || is_model(0x058b, 0x0041) || is_model(0x2cb7, 0x0202) ||
             is_model(0x8087, 0x0716)) {
    form = SyncForm::kTwoByte;
  }
  if (form == SyncForm::kNone) {
    error_set("proc_open failed. VID/PID 0x%04X/0x%04X unknown", g_vid, g_pid);
    return 1;
  }
  comm_set_timeout(kProtocolTimeoutMs);
  LOG(LOG_PROC_FX, "Sync process\n");
  if (form == SyncForm::kFourByte) {
    if (send(reinterpret_cast<const std::uint8_t*>("ATAT"), 4) != 0) return 1;
  } else {
    for (int i = 0; i < 2; ++i) {
      if (send(reinterpret_cast<const std::uint8_t*>("AT"), 2) != 0) return 1;
    }
  }
  std::uint8_t reply[2];
  if (receive(reply, sizeof reply) != 0) return 1;
  int length = reply[1];
  if (is_model(0x8087, 0x0716)) {
    if (length < 2) {
      error_set("Boot-ROM version length %d too short\n", length);
      return 1;
    }
    // The count from this model is two higher than what is left to read: 20 means 18 more bytes.
    // The check above keeps the result from going negative.
    length -= 2;
  }
  // With no version bytes to read, g_version[0] stays 0, and upload_ebl then expects 0xA500 for
  // success.
  std::memset(g_version, 0, sizeof g_version);
  return length > 0 ? receive(g_version, static_cast<std::size_t>(length)) : 0;
}

// Sends a four-byte header, the code and its XOR byte, then reads answers whose number and width
// depend on the model: 8087:0716 gives an ACK and two status bytes, 058b:0041 an ACK and the
// 16-bit alive answer, the others an ACK, one status byte and the alive answer. Reading a
// different number of bytes would shift the answers that follow.
int upload_psi() {
  LOG(LOG_PROC_FX, "Boot tranfer PSI\n");
  BootFile psi;
  if (find_boot_file("PSI", &psi) != 0) return 1;
  LOG(LOG_PROC_FX, "Boot tranfer PSI psi_info.size[%d]\n", static_cast<int>(psi.size));
  std::unique_ptr<std::uint8_t[]> code;
  if (load_member(psi.name, psi.size, &code) != 0) return 1;
  const std::uint8_t check = xor_of(code.get(), psi.size);
  std::uint8_t header[4];
  // Puts 0x30 in the lowest byte and the size in the three above it: size 0x1234 becomes
  // 0x00123430 and goes out as 30 34 12 00.
  put_le32(header, psi.size * 256 + 0x30);
  if (send(header, sizeof header) != 0 || send(code.get(), psi.size) != 0 || send(&check, 1) != 0) return 1;

  std::uint8_t ack = 0;
  if (receive(&ack, 1) != 0) return 1;
  if (ack != kBootRomAck) {
    error_set(ack == kBootRomFailure ? "Boot-ROM ACK signal failure 0x%02X\n" : "Unexpected boot-ROM ACK 0x%02X\n",
              ack);
    return 1;
  }
  if (is_model(0x8087, 0x0716)) {
    std::uint8_t status[2];
    if (receive(status, sizeof status) != 0) return 1;
    if (status[0] == kBootRomFailure) {
      error_set("Boot-ROM STAT signal failure (No valid next state) 0x%02X\n", status[0]);
      return 1;
    }
    return 0;  // this model sends no PSI-alive answer
  }
  if (!is_model(0x058b, 0x0041)) {
    std::uint8_t status = 0;
    if (receive(&status, 1) != 0) return 1;
    if (status == kBootRomFailure) {
      error_set("Boot-ROM STAT signal failure (No valid next state) 0x%02X\n", status);
      return 1;
    }
    if (std::memchr(kBootRomStatusAccepted, status, sizeof kBootRomStatusAccepted) == nullptr) {
      error_set("Unexpected boot-ROM STAT 0x%02X\n", status);
      return 1;
    }
  }
  std::uint16_t alive = 0;
  if (receive_u16(&alive) != 0) return 1;
  // The model test is needed because the other entries hold 0 here; without it an alive answer of
  // 0x0000 would pass for them.
  const bool alt_ok = is_model(0x058b, 0x0041) && alive == g_answers.psi_alive_alt;
  if (alive != g_answers.psi_alive && !alt_ok) {
    error_set("Unexpected PSI ALIVE response  0x%04X\n", alive);
    return 1;
  }
  return 0;
}

// Loads the EBL from the container before the first command, so that a missing or short member is
// noticed before the modem is told to expect it. The caller's info must have room for kEblInfoSize
// bytes; boot edits the block and sends it back.
int upload_ebl(std::uint8_t* info) {
  LOG(LOG_PROC_FX, "Boot tranfer EBL\n");
  BootFile ebl;
  if (find_boot_file("EBL", &ebl) != 0) return 1;
  std::unique_ptr<std::uint8_t[]> code;
  if (load_member(ebl.name, ebl.size, &code) != 0) return 1;

  std::uint16_t answer = 0;
  if (!is_model(0x8087, 0x0716) && !is_model(0x058b, 0x0041)) {
    if (send(kLoadEblCommand, sizeof kLoadEblCommand) != 0 || receive_u16(&answer) != 0) return 1;
    if (answer != g_answers.load_ebl) {
      error_set("Unexpected Load EBL PSI command response  0x%04X\n", answer);
      return 1;
    }
  }
  const std::uint8_t check = xor_of(code.get(), ebl.size);
  std::uint8_t length[4];
  // Unlike in the PSI header, the size takes all four bytes here, and the modem has to confirm it
  // before the code is sent.
  put_le32(length, ebl.size);
  if (send(length, sizeof length) != 0 || receive_u16(&answer) != 0) return 1;
  if (answer != g_answers.ebl_length) {
    error_set("Unexpected EBL length response  0x%04X\n", answer);
    return 1;
  }
  if (send(code.get(), ebl.size) != 0 || send(&check, 1) != 0 || receive_u16(&answer) != 0) return 1;
  // The low byte repeats the first version byte: with 0x20 there, 0x5A20 is a failure, 0xA520 a
  // success, and anything else is reported as unexpected.
  if (answer == (kEblLoadFailureHigh << 8 | g_version[0])) {
    error_set("EBL load failure  0x%04X\n", answer);
    return 1;
  }
  if (answer != (kEblLoadSuccessHigh << 8 | g_version[0])) {
    error_set("Unexpected EBL load response  0x%04X\n", answer);
    return 1;
  }
  if (receive(info, kEblInfoSize) != 0) return 1;
  // The name starts at byte 12 and can reach byte 75. It is logged with %s, which would read past
  // the block if there were no NUL in it.
  if (std::memchr(info + kEblInfoName, '\0', kEblInfoSize - kEblInfoName) == nullptr) {
    error_set("EBL info block name is not terminated\n");
    return 1;
  }
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::memcpy(&major, info + 4, 4);
  std::memcpy(&minor, info + 8, 4);
  LOG(LOG_PROC_FX, "EBL: %s   Version %d,%d\n", reinterpret_cast<const char*>(info + kEblInfoName),
      static_cast<int>(major), static_cast<int>(minor));
  return 0;
}

// The steps depend on each other: sync_boot_rom fills the version byte that upload_ebl compares,
// and upload_ebl fills the info block that goes back, changed in a few bytes, as the ProtConf
// payload.
int boot() {
  if (comm_get_vid_pid(&g_vid, &g_pid) != 0) {
    error_set("proc_set_traits VID/PID vas not available from comm module\n");
    return 1;
  }
  std::uint8_t info[kEblInfoSize];
  if (sync_boot_rom() != 0 || upload_psi() != 0 || upload_ebl(info) != 0) return 1;
  put_le16(info + 0x36, 0);
  // If bit 0 of byte 0x32 is set, bit 5 of byte 0x40 is cleared, so 0x61 there becomes 0x41, and
  // byte 0x39 becomes 1. These offsets lie within the 76 bytes, the last of which is 0x4B.
  if (info[0x32] & 0x01) {
    info[0x40] &= static_cast<std::uint8_t>(~0x20);
    info[0x39] = 1;
  }
  LOG(LOG_PROC_FX, "Boot finalize boot sequence\n");
  if (send_frame(kFrameProtConf, info, kEblInfoSize, kConfFrameBufferSize) != 0 ||
      receive_reply(kConfFrameBufferSize) != 0) {
    return 1;
  }
  if (reply_status() != 1) {
    error_set("ProtConf response unexpected 0x%04X\n", reply_status());
    return 1;
  }
  return 0;
}

// Writes one record as a session: ReqSecStart with the sec pack, then the address and the blocks
// of each named region, then ReqSecEnd. The block buffer must hold kBlockSize bytes.
int download_secure(const DownloadFile& file, std::uint8_t* block) {
  std::uint8_t sec_pack[kSecPackSize];
  if (fls3_select(file.sec_pack) != 0 || fls3_read(sec_pack, sizeof sec_pack) != 0) return container_failure();
  fls3_deselect();
  if (send_frame(kFrameReqSecStart, sec_pack, sizeof sec_pack) != 0 || receive_reply() != 0) return 1;
  if (reply_status() != 1) {
    error_set("ReqSecStart response unexpected 0x%04X\n", reply_status());
    return 1;
  }
  // The first empty name ends the list. The bound is tested first, so that a record with all eight
  // regions in use does not read a ninth.
  for (int r = 0; r < kMetaRegions && file.region[r].name[0] != '\0'; ++r) {
    const Region& region = file.region[r];
    LOG(LOG_PROC_FX, " - Region %d\n", r);
    std::uint8_t value[4];
    put_le32(value, region.addr);
    if (send_frame(kFrameSetAddress, value, sizeof value) != 0 || receive_reply() != 0) return 1;
    if (fls3_select(region.name) != 0) return container_failure();
    std::uint32_t remaining = region.used_length;
    do {
      // A used_length of 0x280000 goes out as 0x100000, 0x100000 and 0x80000. Because the loop
      // tests at its end, a region of length 0 still announces one block of length 0.
      const std::uint32_t length = remaining < kBlockSize ? remaining : kBlockSize;
      if (fls3_read(block, length) != 0) return container_failure();
      put_le32(value, length);
      // The frame announces the length and the data follows without a frame of its own. One reply
      // covers both, so none is read in between.
      if (send_frame(kFrameBlockLength, value, sizeof value) != 0 || send_raw(block, length) != 0 ||
          receive_reply() != 0) {
        fls3_deselect();
        return 1;
      }
      remaining -= length;
    } while (remaining > 0);
    fls3_deselect();
  }
  const std::uint8_t end[2] = {0, 0};
  if (send_frame(kFrameReqSecEnd, end, sizeof end) != 0 || receive_reply() != 0) return 1;
  if (reply_status() != 1) {
    error_set("ReqSecEnd response unexpected 0x%04X\n", reply_status());
    return 1;
  }
  return 0;
}

// Unlike download_secure, this puts the data itself into frames and sends neither a sec pack nor
// an address. The start flag belongs to the caller and is cleared after the opening control frame,
// so later regions and records of the same download_type call do not send that frame again.
int download_custom_pack(const DownloadFile& file, std::uint8_t* block, bool* start) {
  for (int r = 0; r < kMetaRegions && file.region[r].name[0] != '\0'; ++r) {
    const Region& region = file.region[r];
    if (fls3_select(region.name) != 0) return container_failure();
    std::uint32_t remaining = region.used_length;
    do {
      const std::uint32_t length = remaining < kCustomBlockSize ? remaining : kCustomBlockSize;
      if (fls3_read(block, length) != 0) return container_failure();
      int failed = 0;
      if (*start) {
        std::uint8_t control[16] = {};
        control[0] = 0x01;
        control[7] = 0x83;
        put_le16(control + 8, static_cast<std::uint16_t>(remaining));
        failed = send_frame(kFrameCustomControl, control, sizeof control) || receive(g_reply, kFrameBufferSize);
        *start = false;
      }
      failed = failed || send_frame(kFrameCustomData, block, length) || receive_reply();
      // True on the last block of a region: with 0x9000 bytes, remaining is 0x9000, 0x5000 and
      // then 0x1000, and the closing control frame follows the third block.
      if (failed == 0 && remaining <= kCustomBlockSize) {
        std::uint8_t control[16] = {};
        put_le32(control, 4);
        put_le32(control + 4, 6);
        failed = send_frame(kFrameCustomControl, control, sizeof control) || receive_reply();
      }
      if (failed != 0) {
        fls3_deselect();
        return 1;
      }
      remaining -= length;
    } while (remaining > 0);
    fls3_deselect();
  }
  return 0;
}

int download_type(const char* type) {
  std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[kBlockSize]);
  if (block == nullptr) {
    error_set("Malloc failed for FLS buffer\n");
    return 1;
  }
  bool start = true;
  DownloadFile file;
  while (meta_take_download_file(type, &file) == 0) {
    LOG(LOG_PROC_FX, "Download file: %s\n", file.orig_file_name);
    const int result = std::strcmp(file.orig_file_name, "custpack.fls") == 0
                           ? download_custom_pack(file, block.get(), &start)
                           : download_secure(file, block.get());
    if (result != 0) return 1;
  }
  return 0;
}

}  // namespace

// Adds the type, both halves of the length and the payload bytes, and keeps the low 16 bits. Type
// 2 with payload 01 02 03 gives 2 + 3 + 6 = 11. The length can be added whole because its upper
// half falls away in the cast. A null payload is allowed when length is 0.
std::uint16_t frame_checksum(std::uint16_t type, const std::uint8_t* payload, std::uint32_t length) {
  std::uint32_t sum = type + length + (length >> 16);
  for (std::uint32_t i = 0; i < length; ++i) sum += payload[i];
  return static_cast<std::uint16_t>(sum);
}

int frame_build(std::uint8_t* buffer, std::size_t buffer_size, std::uint16_t type, const std::uint8_t* payload,
                std::uint32_t length) {
  // The first test keeps the subtraction in the second from wrapping around to a huge limit.
  if (buffer_size < kFrameHeaderSize || length > buffer_size - kFrameHeaderSize) {
    error_set("EBL2_16 protocol payload exceeds mac size\n");
    return 1;
  }
  std::memset(buffer, 0, buffer_size);
  put_le16(buffer, frame_checksum(type, payload, length));
  put_le16(buffer + 2, type);
  put_le32(buffer + 4, length);
  if (length > 0) std::memcpy(buffer + kFrameHeaderSize, payload, length);
  return 0;
}

// Returns 0 for a frame of another type, and 1 for an error report even if none of its records
// could be decoded. An error report needs 64 readable bytes.
int frame_check_error_report(const std::uint8_t* frame) {
  if (le16(frame + 2) != kFrameErrorReport) return 0;
  error_set("EBL2_16 protocol return unknown error package\n");
  // Eight 8-byte records from the start of the frame; the first lies on the header, where its
  // code is the high half of the payload length.
  for (int slot = 0; slot < 8; ++slot) {
    const std::uint8_t* record = frame + 8 * slot;
    const unsigned component = le16(record);
    const unsigned line = le16(record + 2);
    const unsigned error_class = le16(record + 4);
    const unsigned code = le16(record + 6);
    // Code 0 marks an unused slot. This also skips slot 0 as long as the report's payload is
    // shorter than 65536 bytes.
    if (code == 0) continue;
    if (error_class == 2) {
      error_set("EBL2_16 protocol return TXT class error package\n");
      continue;
    }
    if (error_class > 1) {
      error_set("EBL2_16 protocol return unknown error package\n");
      continue;
    }
    const unsigned text_index = error_class == 0 ? code : 42 + code;
    char component_name[32];
    char text[32];
    // The numbers come from the modem and may lie beyond the tables; these texts then take the
    // place of an index out of range.
    std::snprintf(component_name, sizeof component_name, "unknown component %u", component);
    std::snprintf(text, sizeof text, "unknown error %u", text_index);
    error_set("EBL2 error: File: %s  Line: %d  %s\n",
              component < std::size(kComponentNames) ? kComponentNames[component] : component_name,
              static_cast<int>(line), text_index < std::size(kErrorTexts) ? kErrorTexts[text_index] : text);
  }
  return 1;
}

int download_run(const char* const* paths, int count) {
  comm_get_vid_pid(&g_vid, &g_pid);
  g_answers = ModelAnswers{};
  for (const ModelAnswers& answers : kModelAnswers) {
    if (is_model(answers.vid, answers.pid)) g_answers = answers;
  }
  // This order, not that of the meta file, decides what is written first. A record taken in one
  // pass is not offered again in a later one.
  static const char* const kTypeOrder[] = {"PSI", "SLB", "Code", ""};
  for (int i = 0; i < count; ++i) {
    if (meta_parse(paths[i]) != 0) {
      meta_get_error(nullptr, 0);
      meta_close();
      return 1;
    }
    // Booting happens once, after the first container is parsed, because the PSI and the EBL are
    // read from it. Further containers are written without booting again.
    if (i == 0 && boot() != 0) {
      meta_close();
      return 1;
    }
    for (const char* type : kTypeOrder) {
      if (download_type(type) != 0) {
        meta_close();
        return 1;
      }
    }
    meta_close();
  }
  LOG(LOG_PROC_FX, "Reset target\n");
  // The reset goes out once, after the last container. No answer is awaited, and the run counts as
  // done whatever the write returns.
  frame_build(g_frame, kFrameBufferSize, kFrameReset, kResetPayload, sizeof kResetPayload);
  comm_write(g_frame, kFrameBufferSize);
  return 0;
}
