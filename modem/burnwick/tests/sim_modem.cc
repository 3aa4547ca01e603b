/*
 * Plays the modem's side of a download: it takes the host's bytes, checks them against the
 * protocol and queues the answers. write() gathers input and calls step() as long as a whole unit
 * of need_ bytes is present; step() handles the unit by stage_ and sets both for the next one.
 * Boot stages run from sync to ProtConf, after which on_frame() handles frames, with raw blocks in
 * between. read() hands out queued answers in order. The first breach is kept as the violation,
 * and from then on writes are refused. A configured fault changes a single answer or block, so the
 * host's reaction to it can be tested.
 */
#include "sim_modem.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint8_t kAck = 0x01;
constexpr std::uint8_t kFailureByte = 0xFF;
constexpr std::uint8_t kStatus = 0x03;
constexpr std::uint8_t kEblLoadSuccessHigh = 0xA5;
constexpr std::uint8_t kEblLoadFailureHigh = 0x5A;
constexpr std::size_t kVersionLength = 16;
// Eight header bytes plus 16384 of payload; the ProtConf frame below has the same header and 2048.
constexpr std::size_t kFrameSize = 16392;
constexpr std::size_t kConfFrameSize = 2056;
constexpr std::uint8_t kLoadEblCommand[] = {0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00};
constexpr std::uint8_t kResetPayload[] = {0x01, 0x10, 0x11, 0x00};

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::uint32_t le32(const std::uint8_t* p) {
  // The top byte is widened before the shift, because 0x80 or more shifted by 24 does not fit a
  // signed int.
  return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint8_t xor_of(const std::uint8_t* data, std::size_t len) {
  std::uint8_t x = 0;
  for (std::size_t i = 0; i < len; ++i) x ^= data[i];
  return x;
}

// Adding the upper half of the length separately lets it count after the cut to 16 bits: a length
// of 0x00010002 contributes 2 + 1. The sum is worked out here without the host's frame builder, so
// an error in that builder shows as a mismatch.
std::uint16_t checksum(std::uint16_t type, const std::uint8_t* payload, std::uint32_t length) {
  std::uint32_t sum = type + length + (length >> 16);
  for (std::uint32_t i = 0; i < length; ++i) sum += payload[i];
  return static_cast<std::uint16_t>(sum);
}

// The size must be at least 8 plus the payload, which is not checked here. Bytes after the payload
// stay zero.
std::vector<std::uint8_t> make_frame(std::size_t size, std::uint16_t type, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> frame(size, 0);
  const auto length = static_cast<std::uint32_t>(payload.size());
  put_le16(frame.data(), checksum(type, payload.data(), length));
  put_le16(frame.data() + 2, type);
  put_le32(frame.data() + 4, length);
  std::copy(payload.begin(), payload.end(), frame.begin() + 8);
  return frame;
}

bool is(std::uint16_t vid, std::uint16_t pid, std::uint16_t want_vid, std::uint16_t want_pid) {
  return vid == want_vid && pid == want_pid;
}

}  // namespace

// A zero stands where a model has no such answer, as with the Load-EBL answer of 0041. A pair that
// is not listed gets zeros throughout and can still boot, answering with zeros.
SimModelAnswers sim_model_answers(std::uint16_t vid, std::uint16_t pid) {
  if (is(vid, pid, 0x058b, 0x0041)) return {0xA0A1, 0xA0A2, 0x0000, 0xC0A1};
  if (is(vid, pid, 0x8087, 0x07ef)) return {0xA0B1, 0x0000, 0xB0B1, 0xC0B1};
  if (is(vid, pid, 0x8087, 0x0716)) return {0xA0C1, 0x0000, 0x0000, 0xC0C1};
  if (is(vid, pid, 0x8087, 0x07f5)) return {0xA0D1, 0x0000, 0xB0D1, 0xC0D1};
  return {0, 0, 0, 0};
}

SimModem::SimModem(const SimConfig& config) : config_(config) {
  // Version bytes run from 0x42 to 0x51. The first one returns later as the low byte of the EBL
  // load answer.
  for (std::size_t i = 0; i < kVersionLength; ++i) version_.push_back(static_cast<std::uint8_t>(0x42 + i));
}

std::vector<std::uint8_t> SimModem::info_block() const {
  std::vector<std::uint8_t> info(76, 0);
  put_le32(info.data() + 4, 3);
  put_le32(info.data() + 8, 14);
  if (config_.fault == SimFault::kEblNameUnterminated) {
    // Filling to the end leaves no zero after the name. The bytes set further down are non-zero in
    // this case, so they do not end it either.
    std::fill(info.begin() + 12, info.end(), 'E');
  } else {
    // Seven bytes include the terminating zero.
    std::memcpy(info.data() + 12, "SIMEBL", 7);
  }
  info[0x32] = config_.fault == SimFault::kEblFlagsClear ? 0x00 : 0x01;
  put_le16(info.data() + 0x36, 0xBEEF);
  // With every bit set, the host's clearing of 0x20 becomes visible as 0xDF.
  info[0x40] = 0xFF;
  return info;
}

// Works out what the host must send back. The field at 0x36 is cleared in either case; only when
// bit 0 at 0x32 is set does the host also clear bit 0x20 at 0x40 and set the byte at 0x39.
std::vector<std::uint8_t> SimModem::expected_prot_conf() const {
  std::vector<std::uint8_t> info = info_block();
  put_le16(info.data() + 0x36, 0);
  if (info[0x32] & 0x01) {
    info[0x40] &= static_cast<std::uint8_t>(~0x20);
    info[0x39] = 1;
  }
  return info;
}

void SimModem::fail(const std::string& why) {
  // Keeps the first reason, so a later complaint about the same input cannot hide the cause.
  if (violation_.empty()) violation_ = why;
}

void SimModem::queue(std::vector<std::uint8_t> answer) { answers_.push_back(std::move(answer)); }

void SimModem::queue_u16(std::uint16_t value) {
  std::vector<std::uint8_t> answer(2);
  put_le16(answer.data(), value);
  queue(std::move(answer));
}

void SimModem::reply(std::uint16_t type, std::uint16_t status, std::size_t size) {
  // Both counters go up before the comparison, so the configured positions count from 1, per frame
  // type and over all replies.
  const int count = ++reply_counts_[type];
  const int overall = ++replies_;
  if ((type == config_.error_on_type && count == config_.error_on_nth) || overall == config_.error_on_reply) {
    std::vector<std::uint8_t> records;
    for (const SimErrorRecord& r : config_.error_records) {
      std::vector<std::uint8_t> record(8);
      put_le16(record.data(), r.component);
      put_le16(record.data() + 2, r.line);
      put_le16(record.data() + 4, r.error_class);
      put_le16(record.data() + 6, r.code);
      records.insert(records.end(), record.begin(), record.end());
    }
    // The report has the same buffer size as the normal reply it replaces, so the host's read
    // length still fits.
    queue(make_frame(size, 0x0041, records));
    return;
  }
  std::vector<std::uint8_t> status_payload(2);
  put_le16(status_payload.data(), status);
  queue(make_frame(size, type, status_payload));
}

bool SimModem::write(const std::uint8_t* data, std::size_t len) {
  bytes_out += len;
  // Recorded before the violation check, so refused writes appear in the list too.
  if (config_.record_transfers) transfers.push_back({false, std::vector<std::uint8_t>(data, data + len)});
  if (!violation_.empty()) return false;
  if (stage_ == Stage::kDone && len > 0) fail("data after the reset frame");
  // Write boundaries are dropped here: "AT" sent twice forms the same 4-byte unit as "ATAT" sent
  // once.
  input_.insert(input_.end(), data, data + len);
  while (violation_.empty() && step()) {
  }
  return violation_.empty();
}

std::size_t SimModem::read(std::uint8_t* buf, std::size_t len) {
  if (answers_.empty()) return 0;
  const std::vector<std::uint8_t>& answer = answers_.front();
  // One read stays within one answer. A short read leaves the rest for the next call, and max_in
  // can force such pieces: a 16-byte answer with a limit of 5 arrives as 5, 5, 5 and 1.
  std::size_t n = std::min(len, answer.size() - answer_offset_);
  if (config_.max_in > 0) n = std::min(n, config_.max_in);
  std::memcpy(buf, answer.data() + answer_offset_, n);
  answer_offset_ += n;
  if (answer_offset_ == answer.size()) {
    answers_.pop_front();
    answer_offset_ = 0;
  }
  bytes_in += n;
  // Copied from the caller's buffer, because the answer may have just been removed from the queue.
  if (config_.record_transfers) transfers.push_back({true, std::vector<std::uint8_t>(buf, buf + n)});
  return n;
}

// Queues the answers in the order the host reads them: ACK, status, PSI alive. The model decides
// which of them exist. After a faulty ACK nothing more is queued and the stage stays as it was.
void SimModem::after_psi() {
  const std::uint16_t vid = config_.vid;
  const std::uint16_t pid = config_.pid;
  const SimModelAnswers answers = sim_model_answers(vid, pid);
  switch (config_.fault) {
    case SimFault::kAckFailure:
      queue({kFailureByte});
      return;
    case SimFault::kAckOther:
      queue({0x07});
      return;
    default:
      queue({kAck});
  }
  if (is(vid, pid, 0x8087, 0x0716)) {
    // This model's status is two bytes wide, and only the first carries the value.
    queue({config_.fault == SimFault::kStatusFailure ? kFailureByte : kStatus, 0x00});
  } else if (!is(vid, pid, 0x058b, 0x0041)) {
    std::uint8_t status = kStatus;
    if (config_.fault == SimFault::kStatusFailure) status = kFailureByte;
    if (config_.fault == SimFault::kStatusOther) status = 0x09;
    queue({status});
  }
  if (!is(vid, pid, 0x8087, 0x0716)) {
    std::uint16_t alive = answers.psi_alive;
    if (config_.fault == SimFault::kAliveWrong) alive = 0x1234;
    if (config_.fault == SimFault::kAliveAlternative) alive = answers.psi_alive_alt;
    queue_u16(alive);
  }
  // The two models without a Load-EBL command go straight to the 4-byte EBL length; the others
  // send the 8-byte command first.
  const bool load_command = !is(vid, pid, 0x8087, 0x0716) && !is(vid, pid, 0x058b, 0x0041);
  stage_ = load_command ? Stage::kLoadEbl : Stage::kEblLength;
  need_ = load_command ? sizeof kLoadEblCommand : 4;
}

void SimModem::after_ebl() {
  // High byte 0xA5 with version byte 0x42 gives 0xA542, and the failure form gives 0x5A42.
  std::uint16_t answer = static_cast<std::uint16_t>(kEblLoadSuccessHigh << 8 | version_[0]);
  if (config_.fault == SimFault::kEblLoadFailure) answer = static_cast<std::uint16_t>(kEblLoadFailureHigh << 8 | version_[0]);
  if (config_.fault == SimFault::kEblLoadOther) answer = 0x0BAD;
  queue_u16(answer);
  // Queued right behind the load answer, since the host sends nothing between the two reads.
  queue(info_block());
  stage_ = Stage::kProtConf;
  need_ = kConfFrameSize;
}

void SimModem::on_frame(const std::vector<std::uint8_t>& frame) {
  const std::uint16_t type = le16(frame.data() + 2);
  const std::uint32_t length = le32(frame.data() + 4);
  // Must come before the checksum, which reads as many bytes as the length field says.
  if (length > frame.size() - 8) return fail("frame length beyond its buffer");
  const std::uint8_t* body = frame.data() + 8;
  if (le16(frame.data()) != checksum(type, body, length)) return fail("frame checksum mismatch");
  if (std::any_of(frame.begin() + 8 + length, frame.end(), [](std::uint8_t b) { return b != 0; })) {
    return fail("frame buffer not zero-filled");
  }
  // Listed before the order check, so a frame that is out of place still shows in frames.
  frames.push_back(type);
  const std::uint16_t previous = last_frame_;
  last_frame_ = type;
  // Works both ways: ProtConf is accepted only in its own stage, and no other type is accepted
  // there.
  if ((stage_ == Stage::kProtConf) != (type == 0x0086)) return fail("frame type " + std::to_string(type) + " out of order");
  auto expect_length = [&](std::uint32_t want) {
    if (length != want) fail("frame type " + std::to_string(type) + " with length " + std::to_string(length));
    return length == want;
  };
  switch (type) {
    case 0x0086:
      if (!expect_length(76)) return;
      prot_conf.assign(body, body + length);
      if (prot_conf != expected_prot_conf()) return fail("ProtConf block differs from the expected one");
      reply(type, config_.fault == SimFault::kProtConfStatus ? 0 : 1, kConfFrameSize);
      // From here on units are full-size frames, while the reply just queued still has the small
      // ProtConf size.
      stage_ = Stage::kFrames;
      need_ = kFrameSize;
      return;
    case 0x0204:
      if (!expect_length(2048)) return;
      sec_packs.emplace_back(body, body + length);
      return reply(type, config_.fault == SimFault::kSecStartStatus ? 0 : 1, kFrameSize);
    case 0x0205:
      // A wrong length calls fail() twice, and the more exact length message stays because it came
      // first.
      if (!expect_length(2) || le16(body) != 0) return fail("bad ReqSecEnd");
      return reply(type, config_.fault == SimFault::kSecEndStatus ? 0 : 1, kFrameSize);
    case 0x0802:
      if (!expect_length(4)) return;
      // Opens a new run; the blocks that follow are appended to the latest one.
      flash.push_back({le32(body), {}});
      return reply(type, 1, kFrameSize);
    case 0x080F: {
      if (!expect_length(4)) return;
      if (flash.empty()) return fail("block before any set-address frame");
      const std::uint32_t block = le32(body);
      block_lengths.push_back(block);
      // An empty block has no raw bytes to wait for, so it is answered at once. Otherwise the
      // answer waits until the block has arrived.
      if (block == 0) return reply(type, 1, kFrameSize);
      stage_ = Stage::kRaw;
      need_ = block;
      return;
    }
    case 0x080C: {
      if (!expect_length(16)) return;
      // Start and end share one frame type and differ in content: the first byte is 1 in a start
      // frame and 4 in an end frame, so both cannot hold. Bytes 8 and 9 of a start frame carry the
      // length.
      const bool start = body[0] == 0x01 && body[7] == 0x83 &&
                         std::all_of(body + 10, body + 16, [](std::uint8_t b) { return b == 0; });
      const bool end = le32(body) == 4 && le32(body + 4) == 6 &&
                       std::all_of(body + 8, body + 16, [](std::uint8_t b) { return b == 0; });
      if (start) {
        ++custom_starts;
        custom_start_lengths.push_back(le16(body + 8));
      } else if (end) {
        // Needs the previous type, which was saved before last_frame_ was overwritten with this
        // frame's own.
        if (previous != 0x080D) return fail("custom-pack end frame not after custom-pack data");
        ++custom_ends;
      } else {
        return fail("unknown custom-pack control frame");
      }
      return reply(type, 1, kFrameSize);
    }
    case 0x080D:
      if (custom_starts == 0) return fail("custom-pack data before a start frame");
      custom_pack.insert(custom_pack.end(), body, body + length);
      payload += length;
      return reply(type, 1, kFrameSize);
    case 0x0208:
      if (!expect_length(4) || std::memcmp(body, kResetPayload, 4) != 0) return fail("bad reset frame");
      // No answer is queued, and any byte written after this counts as a violation.
      reset = true;
      stage_ = Stage::kDone;
      need_ = 1;
      return;
    default:
      return fail("unknown frame type " + std::to_string(type));
  }
}

bool SimModem::step() {
  // Waits for a complete unit; returning false ends the loop in write() until more bytes arrive.
  if (stage_ == Stage::kDone || input_.size() < need_) return false;
  std::vector<std::uint8_t> unit(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(need_));
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(need_));
  const std::uint16_t vid = config_.vid;
  const std::uint16_t pid = config_.pid;
  const SimModelAnswers answers = sim_model_answers(vid, pid);
  switch (stage_) {
    case Stage::kSync: {
      if (std::memcmp(unit.data(), "ATAT", 4) != 0) {
        fail("bad sync");
        return false;
      }
      ++syncs;
      const bool short_form = is(vid, pid, 0x8087, 0x0716);
      // The 0716 announces 18 bytes although 16 follow, so its host has to subtract 2. The
      // too-short fault announces 1 and sends no version.
      std::uint8_t announced = static_cast<std::uint8_t>(kVersionLength + (short_form ? 2 : 0));
      if (config_.fault == SimFault::kVersionTooShort) announced = 1;
      queue({0x00, announced});
      if (config_.fault != SimFault::kVersionTooShort) queue(version_);
      stage_ = Stage::kPsiHeader;
      need_ = 4;
      return true;
    }
    case Stage::kPsiHeader:
      if (unit[0] != 0x30) {
        fail("bad PSI header");
        return false;
      }
      stage_ = Stage::kPsiData;
      // The size is the header's low 24 bits, plus one for the check byte: 34 12 00 gives 4660 + 1
      // = 4661 bytes.
      need_ = (unit[1] | unit[2] << 8 | unit[3] << 16) + 1u;
      return true;
    case Stage::kPsiData:
      psi.assign(unit.begin(), unit.end() - 1);
      // The last byte must equal the XOR of the image, which is stored before the check and can be
      // inspected after a mismatch.
      if (xor_of(psi.data(), psi.size()) != unit.back()) {
        fail("PSI check byte mismatch");
        return false;
      }
      after_psi();
      return true;
    case Stage::kLoadEbl:
      if (std::memcmp(unit.data(), kLoadEblCommand, sizeof kLoadEblCommand) != 0) {
        fail("bad Load-EBL command");
        return false;
      }
      queue_u16(config_.fault == SimFault::kLoadEblWrong ? 0x1234 : answers.load_ebl);
      stage_ = Stage::kEblLength;
      need_ = 4;
      return true;
    case Stage::kEblLength:
      queue_u16(config_.fault == SimFault::kEblLengthWrong ? 0x1234 : answers.ebl_length);
      stage_ = Stage::kEblData;
      // Adding a size_t makes the sum at least that wide, so with 64-bit sizes the largest length
      // does not wrap to 0.
      need_ = le32(unit.data()) + std::size_t{1};
      return true;
    case Stage::kEblData:
      ebl.assign(unit.begin(), unit.end() - 1);
      if (xor_of(ebl.data(), ebl.size()) != unit.back()) {
        fail("EBL check byte mismatch");
        return false;
      }
      after_ebl();
      return true;
    case Stage::kProtConf:
    case Stage::kFrames:
      on_frame(unit);
      return violation_.empty();
    case Stage::kRaw:
      flash.back().data.insert(flash.back().data.end(), unit.begin(), unit.end());
      payload += unit.size();
      stage_ = Stage::kFrames;
      need_ = kFrameSize;
      // A raw block has no header of its own, so the answer carries the type of the length frame
      // that announced it.
      reply(0x080F, 1, kFrameSize);
      return true;
    case Stage::kDone:
      break;
  }
  return false;
}
