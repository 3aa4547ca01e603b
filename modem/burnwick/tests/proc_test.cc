/*
 * Runs whole downloads against a simulated modem and compares the bytes, sizes and order of what
 * the host sent with what the protocol expects. A container is built from patterned images, run()
 * sends it to a SimModem, and the test then reads the transfers, frames and flash contents the
 * simulator recorded. The simulator objects to protocol breaches by itself, so tests that expect
 * success print its violation next to the error text. Further tests call the frame builder and the
 * error report decoder directly, without a device. A SimModem keeps its state after a run, so each
 * run gets a new one.
 */
#include "proc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container_builder.h"
#include "error.h"
#include "fake_usb.h"
#include "log.h"
#include "sim_modem.h"

namespace {

constexpr std::size_t kMiB = 0x100000;

class ProcTest : public DownloadFixture {
 protected:

  // A container with the two loaders, a security pack per download record and the given images.
  std::string container(const std::string& name, const std::vector<MetaDownload>& downloads,
                        const std::vector<Member>& images) {
    // The loader members must keep the lengths written into meta.json below: 0x1234 for the PSI
    // and 5000 for the EBL. Change psi_, ebl_ and those strings together.
    std::vector<Member> members = {{"PSI_flash.bin", psi_}, {"EBL_flash.bin", ebl_}};
    for (const MetaDownload& d : downloads) {
      // A record without a security pack adds no member. The pack is 2100 bytes long, more than
      // the 2048 that its frame carries, so the frame test can see where it is cut.
      if (!d.sec_pack.empty()) members.push_back({d.sec_pack, pattern(2100, 3)});
    }
    members.insert(members.end(), images.begin(), images.end());
    members.push_back({"meta.json", meta_json({{"PSI_flash.bin", "PSI", "0x1234"}, {"EBL_flash.bin", "EBL", "5000"}},
                                              downloads)});
    return make_container(dir_, name, members);
  }

  // A container with one Code record of one region holding the image.
  std::string simple_container(const std::string& name, const std::string& addr, const std::string& image) {
    // The region length is taken from the image itself, so region and member agree exactly.
    return container(name, {{name + ".fls", name + ".sec", "Code", {{name + ".img", addr, std::to_string(image.size())}}}},
                     {{name + ".img", image}});
  }

  // Gives the sizes of the first transfers in one direction. If fewer took place the result is
  // shorter, and the comparison with the expected list fails.
  static std::vector<std::size_t> sizes(const SimModem& sim, bool in, std::size_t count) {
    std::vector<std::size_t> result;
    for (const SimModem::Transfer& t : sim.transfers) {
      if (t.in == in && result.size() < count) result.push_back(t.data.size());
    }
    return result;
  }

  static std::vector<std::vector<std::uint8_t>> out_transfers(const SimModem& sim) {
    std::vector<std::vector<std::uint8_t>> result;
    for (const SimModem::Transfer& t : sim.transfers) {
      if (!t.in) result.push_back(t.data);
    }
    return result;
  }

  // The length 0x1234 has two different non-zero bytes, so a swapped byte order in the PSI header
  // would show.
  std::string psi_ = pattern(0x1234, 1);
  std::string ebl_ = pattern(5000, 2);
};

TEST_F(ProcTest, BootsEachModelWithItsSyncAndAnswers) {
  struct Case {
    std::uint16_t vid, pid;
    SimFault variant;
    std::vector<std::size_t> out;  // sizes of the first OUT transfers
    std::vector<std::size_t> in;   // sizes of the first IN transfers
  };
  const std::size_t psi = 0x1234;
  // In the first row the host writes the sync, a 4-byte header, the PSI, its check byte, the
  // 8-byte command, the EBL length, the EBL, its check byte and the 2056-byte ProtConf frame. It
  // reads a 2-byte announcement, 16 version bytes, ACK, status, four 2-byte answers, the 76-byte
  // info block and the ProtConf reply. The lists for 0716 and 0041 are equal although the 2-byte
  // read after the ACK is a status in one and the PSI-alive answer in the other.
  const std::vector<Case> cases = {
      // "ATAT" in one write, status, PSI alive, Load-EBL command.
      {0x8087, 0x07f5, SimFault::kNone, {4, 4, psi, 1, 8, 4, 5000, 1, 2056}, {2, 16, 1, 1, 2, 2, 2, 2, 76, 2056}},
      {0x8087, 0x07ef, SimFault::kNone, {2, 2, 4, psi, 1, 8, 4, 5000, 1, 2056}, {2, 16, 1, 1, 2, 2, 2, 2, 76, 2056}},
      // Two status bytes, no PSI-alive answer, no Load-EBL command.
      {0x8087, 0x0716, SimFault::kNone, {2, 2, 4, psi, 1, 4, 5000, 1, 2056}, {2, 16, 1, 2, 2, 2, 76, 2056}},
      // No status, no Load-EBL command; either PSI-alive answer will do.
      {0x058b, 0x0041, SimFault::kNone, {2, 2, 4, psi, 1, 4, 5000, 1, 2056}, {2, 16, 1, 2, 2, 2, 76, 2056}},
      {0x058b, 0x0041, SimFault::kAliveAlternative, {2, 2, 4, psi, 1, 4, 5000, 1, 2056}, {2, 16, 1, 2, 2, 2, 76, 2056}},
      // Accepted when already open, with zero answers.
      {0x2cb7, 0x0202, SimFault::kNone, {2, 2, 4, psi, 1, 8, 4, 5000, 1, 2056}, {2, 16, 1, 1, 2, 2, 2, 2, 76, 2056}},
      // The info block goes back with only its field at 0x36 cleared.
      {0x8087, 0x07f5, SimFault::kEblFlagsClear, {4, 4, psi, 1, 8, 4, 5000, 1, 2056}, {2, 16, 1, 1, 2, 2, 2, 2, 76, 2056}},
  };
  const std::string path = simple_container("a", "0x1000", pattern(100, 4));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.vid << ":" << c.pid << " variant " << static_cast<int>(c.variant));
    SimConfig config;
    config.vid = c.vid;
    config.pid = c.pid;
    config.fault = c.variant;
    SimModem sim(config);
    // ASSERT leaves the loop as well, since the checks below index into transfers that exist only
    // after a complete boot.
    ASSERT_EQ(run(sim, c.vid, c.pid, {path}), 0) << error_text() << sim.violation();
    EXPECT_EQ(sizes(sim, false, c.out.size()), c.out);
    EXPECT_EQ(sizes(sim, true, c.in.size()), c.in);
    const auto out = out_transfers(sim);
    // The simulator joins incoming bytes, so it accepts the sync in one write or two; only these
    // checks tell the two forms apart.
    if (c.out[0] == 2) {
      EXPECT_EQ(out[0], bytes("AT"));
      EXPECT_EQ(out[1], bytes("AT"));
    } else {
      EXPECT_EQ(out[0], bytes("ATAT"));
    }
    // The PSI header: 0x30 and the size's low 24 bits, little-endian.
    const std::size_t header = c.out[0] == 2 ? 2 : 1;
    EXPECT_EQ(out[header], (std::vector<std::uint8_t>{0x30, 0x34, 0x12, 0x00}));
    EXPECT_EQ(sim.psi, bytes(psi_));
    EXPECT_EQ(sim.ebl, bytes(ebl_));
    EXPECT_EQ(sim.prot_conf, sim.expected_prot_conf());
    EXPECT_TRUE(sim.reset);
    // The numbers 3 and 14 and the name come from the info block the simulator sends after the
    // EBL.
    EXPECT_NE(printed_.find("LOG_PROC_FX: EBL: SIMEBL   Version 3,14\n"), std::string::npos) << printed_;
  }
}

// Pins the frame layout: a 16-bit checksum, a 16-bit type, a 32-bit length and the payload,
// little-endian, with zeros up to the full buffer size.
TEST_F(ProcTest, FramesAreByteExact) {
  const std::string path = simple_container("a", "0x00012345", pattern(10, 5));
  SimModem sim(SimConfig{});
  ASSERT_EQ(run(sim, 0x8087, 0x07f5, {path}), 0) << error_text() << sim.violation();
  // The ten image bytes travel raw after 0x080F and are not a frame, so they leave no entry in
  // this list.
  EXPECT_EQ(sim.frames, (std::vector<std::uint16_t>{0x0086, 0x0204, 0x0802, 0x080F, 0x0205, 0x0208}));
  const auto out = out_transfers(sim);
  // Returns the first full-size frame of a type, or an empty vector if there is none. The ProtConf
  // frame uses a shorter buffer and cannot be found this way.
  auto frame_of_type = [&](std::uint16_t type) {
    for (const auto& t : out) {
      if (t.size() == kFrameBufferSize && (t[2] | t[3] << 8) == type) return t;
    }
    return std::vector<std::uint8_t>{};
  };

  const auto sec_start = frame_of_type(0x0204);
  ASSERT_EQ(sec_start.size(), kFrameBufferSize);
  // The sum starts with type plus length, 0x0204 + 0x0800 = 0x0A04. The payload bytes are added
  // next and the low 16 bits are kept.
  unsigned sum = 0x0A04;
  for (std::size_t i = 8; i < 8 + 2048; ++i) sum += sec_start[i];
  EXPECT_EQ(sec_start[0] | sec_start[1] << 8, sum & 0xFFFF);
  EXPECT_EQ(std::vector<std::uint8_t>(sec_start.begin() + 2, sec_start.begin() + 8),
            (std::vector<std::uint8_t>{0x04, 0x02, 0x00, 0x08, 0x00, 0x00}));
  // Of the 2100 bytes in the pack the first 2048 are sent; the last 52 stay behind.
  EXPECT_EQ(std::vector<std::uint8_t>(sec_start.begin() + 8, sec_start.begin() + 8 + 2048),
            bytes(pattern(2100, 3).substr(0, 2048)));

  std::vector<std::uint8_t> sec_end(kFrameBufferSize, 0);
  // The checksum is 0x0205 + 2 = 0x0207, since the two payload bytes are zero.
  const std::uint8_t sec_end_head[] = {0x07, 0x02, 0x05, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
  std::copy(std::begin(sec_end_head), std::end(sec_end_head), sec_end.begin());
  EXPECT_EQ(frame_of_type(0x0205), sec_end);

  std::vector<std::uint8_t> address(kFrameBufferSize, 0);
  // The checksum is 0x0802 + 4 plus the address bytes 0x45 + 0x23 + 0x01, which gives 0x086F,
  // stored low byte first.
  const std::uint8_t address_head[] = {0x6F, 0x08, 0x02, 0x08, 0x04, 0x00, 0x00, 0x00, 0x45, 0x23, 0x01, 0x00};
  std::copy(std::begin(address_head), std::end(address_head), address.begin());
  EXPECT_EQ(frame_of_type(0x0802), address);

  std::vector<std::uint8_t> reset(kFrameBufferSize, 0);
  // Here 0x0208 + 4 plus the payload 0x01 + 0x10 + 0x11 gives 0x022E.
  const std::uint8_t reset_head[] = {0x2E, 0x02, 0x08, 0x02, 0x04, 0x00, 0x00, 0x00, 0x01, 0x10, 0x11, 0x00};
  std::copy(std::begin(reset_head), std::end(reset_head), reset.begin());
  EXPECT_EQ(out.back(), reset) << "the reset frame comes last";
  EXPECT_EQ(sim.transfers.back().in, false) << "nothing is read after the reset frame";

  std::uint8_t too_big[16];
  // A 16-byte buffer has room for the 8-byte header and 8 payload bytes, so 9 is the smallest
  // payload refused.
  EXPECT_EQ(frame_build(too_big, sizeof too_big, 0x080D, too_big, 9), 1);
  EXPECT_STREQ(error_text(), "EBL2_16 protocol payload exceeds mac size\n");
}

TEST_F(ProcTest, SecureRegionGoesOutInBlocksOfOneMebibyte) {
  // Two and a half mebibytes need two full blocks and a half one, which covers both the repeated
  // and the short last block.
  const std::string big = pattern(2 * kMiB + kMiB / 2, 6);
  const std::string path = container(
      "a", {{"modem.fls", "modem.sec", "Code", {{"big.img", "0x00400000", std::to_string(big.size())}, {"empty.img", "0x10", "0"}}}},
      {{"big.img", big}, {"empty.img", ""}});
  SimModem sim(SimConfig{});
  ASSERT_EQ(run(sim, 0x8087, 0x07f5, {path}), 0) << error_text() << sim.violation();
  // A region of length 0 still sends one empty block.
  EXPECT_EQ(sim.block_lengths, (std::vector<std::uint32_t>{kMiB, kMiB, kMiB / 2, 0}));
  ASSERT_EQ(sim.flash.size(), 2u);
  EXPECT_EQ(sim.flash[0].addr, 0x00400000u);
  EXPECT_EQ(sim.flash[0].data, bytes(big));
  EXPECT_EQ(sim.flash[1].addr, 0x10u);
  EXPECT_TRUE(sim.flash[1].data.empty());
  // Each block travels raw, right behind its block-length frame.
  std::vector<std::size_t> after_length_frames;
  const auto out = out_transfers(sim);
  // Stopping one short of the end keeps out[i + 1] valid, also when the list is empty.
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i].size() == kFrameBufferSize && out[i][2] == 0x0F && out[i][3] == 0x08) after_length_frames.push_back(out[i + 1].size());
  }
  // The last entry is the size of a frame because the empty block has no raw transfer: the next
  // thing sent after its length frame is another frame.
  EXPECT_EQ(after_length_frames, (std::vector<std::size_t>{kMiB, kMiB, kMiB / 2, kFrameBufferSize}));
  EXPECT_NE(printed_.find("LOG_PROC_FX:  - Region 1\n"), std::string::npos);
}

TEST_F(ProcTest, CustomPackGoesOutAsStartDataAndEndFrames) {
  const std::string image = pattern(20000, 7);
  const std::string path = container("a", {{"custpack.fls", "", "Custom", {{"cust.img", "0", "20000"}}}}, {{"cust.img", image}});
  SimModem sim(SimConfig{});
  ASSERT_EQ(run(sim, 0x8087, 0x07f5, {path}), 0) << error_text() << sim.violation();
  // Without a security pack there is no 0x0204 or 0x0205. Control frames of type 0x080C open and
  // close the transfer, and the image goes inside 0x080D frames instead of raw.
  EXPECT_EQ(sim.frames, (std::vector<std::uint16_t>{0x0086, 0x080C, 0x080D, 0x080D, 0x080C, 0x0208}));
  EXPECT_EQ(sim.custom_starts, 1);
  EXPECT_EQ(sim.custom_start_lengths, std::vector<std::uint16_t>{20000});
  EXPECT_EQ(sim.custom_ends, 1);
  EXPECT_EQ(sim.custom_pack, bytes(image));
  std::vector<std::uint32_t> data_lengths;
  for (const auto& t : out_transfers(sim)) {
    // Reading the low half of the length field is enough, as a frame's payload stays far below
    // 65536 bytes.
    if (t.size() == kFrameBufferSize && t[2] == 0x0D && t[3] == 0x08) data_lengths.push_back(t[4] | t[5] << 8);
  }
  // A frame holds 16384 payload bytes beside its header, so 20000 bytes split into 16384 and a
  // rest of 3616.
  EXPECT_EQ(data_lengths, (std::vector<std::uint32_t>{16384, 3616}));
}

TEST_F(ProcTest, DownloadsByTypeThenTheRestAndBootsOnlyOnce) {
  auto record = [](const std::string& name, const std::string& type, const std::string& addr) {
    // The length "16" must match the 16-byte patterns made for the images below.
    return MetaDownload{name + ".fls", name + ".sec", type, {{name + ".img", addr, "16"}}};
  };
  std::vector<Member> images;
  for (const char* name : {"code1", "other", "slb", "psi", "code2", "later"}) images.push_back({std::string(name) + ".img", pattern(16, 9)});
  const std::string first = container(
      "first.tar",
      {record("code1", "Code", "0xA"), record("other", "Data", "0xB"), record("slb", "SLB", "0xC"),
       record("psi", "PSI", "0xD"), record("code2", "Code", "0xE")},
      images);
  const std::string second = container("second.tar", {record("later", "Code", "0xF")}, images);
  SimModem sim(SimConfig{});
  ASSERT_EQ(run(sim, 0x8087, 0x07f5, {first, second}), 0) << error_text() << sim.violation();
  std::vector<std::uint32_t> order;
  for (const auto& run : sim.flash) order.push_back(run.addr);
  // The addresses serve as labels. PSI (0xD) and SLB (0xC) go first, then the Code records in
  // index order (0xA, 0xE), then what is left (0xB). The second container's 0xF follows only when
  // the first is finished.
  EXPECT_EQ(order, (std::vector<std::uint32_t>{0xD, 0xC, 0xA, 0xE, 0xB, 0xF}));
  EXPECT_EQ(sim.syncs, 1) << "the second container is not booted again";
  EXPECT_TRUE(sim.reset);
}

TEST_F(ProcTest, ErrorReportEndsTheRunWithItsDecodedText) {
  const std::string path = simple_container("a", "0x1000", pattern(3000, 4));
  SimConfig config;
  // The simulator sends the error report in place of its answer to the block, so by then the boot,
  // the security pack and the address have succeeded.
  config.error_on_type = 0x080F;
  config.error_records = {{28, 100, 1, 23}};
  SimModem sim(config);
  EXPECT_EQ(run(sim, 0x8087, 0x07f5, {path}), 1);
  EXPECT_STREQ(error_text(), "EBL2 error: File: flash_drv  Line: 100  Flash device programming failed.\n");
  EXPECT_FALSE(sim.reset) << "no reset frame after a failure";
}

// Packs each record as four little-endian 16-bit values, 8 bytes in all, behind an ordinary frame
// header. The type can be changed to show that the same payload under another type is not taken
// for a report.
std::vector<std::uint8_t> error_frame(const std::vector<SimErrorRecord>& records, std::uint16_t type = 0x0041) {
  std::vector<std::uint8_t> payload;
  for (const SimErrorRecord& r : records) {
    for (std::uint16_t v : {r.component, r.line, r.error_class, r.code}) {
      payload.push_back(static_cast<std::uint8_t>(v));
      payload.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  }
  std::vector<std::uint8_t> frame(kFrameBufferSize);
  frame_build(frame.data(), frame.size(), type, payload.data(), static_cast<std::uint32_t>(payload.size()));
  return frame;
}

TEST(ProcErrorReport, DecodesTheLastRecordWithTheTables) {
  // Class 1 codes count on from 42: code 89 is reported as unknown error 131, while a class 0 code
  // is reported unchanged. With three records the third decides the text. Classes 2 and 9 give
  // general messages without file or line, and so does a report without records.
  const std::vector<std::pair<std::vector<SimErrorRecord>, std::string>> cases = {
      {{{28, 100, 1, 23}}, "EBL2 error: File: flash_drv  Line: 100  Flash device programming failed.\n"},
      {{{0, 7, 0, 5}}, "EBL2 error: File: version  Line: 7  Invalid hash\n"},
      {{{39, 1, 1, 88}}, "EBL2 error: File: Test_file  Line: 1  Test\n"},
      {{{1, 2, 2, 3}}, "EBL2_16 protocol return TXT class error package\n"},
      {{{1, 2, 9, 3}}, "EBL2_16 protocol return unknown error package\n"},
      {{{3, 5, 0, 1}, {0, 0, 0, 0}, {4, 6, 0, 2}}, "EBL2 error: File: usart0  Line: 6  Invalid ticket.\n"},
      // Indices outside the tables, from a device we cannot trust.
      {{{40, 3, 0, 1}}, "EBL2 error: File: unknown component 40  Line: 3  Security failure.\n"},
      {{{2, 3, 1, 89}}, "EBL2 error: File: ebl  Line: 3  unknown error 131\n"},
      {{{65535, 65535, 0, 65535}}, "EBL2 error: File: unknown component 65535  Line: 65535  unknown error 65535\n"},
      {{}, "EBL2_16 protocol return unknown error package\n"},
  };
  for (const auto& [records, text] : cases) {
    SCOPED_TRACE(text);
    // Clears the text left by the previous case, so a decoder that wrote nothing could not pass on
    // an old message.
    error_clear();
    EXPECT_EQ(frame_check_error_report(error_frame(records).data()), 1);
    EXPECT_STREQ(error_text(), text.c_str());
  }
  error_clear();
  EXPECT_EQ(frame_check_error_report(error_frame({{28, 100, 1, 23}}, 0x0802).data()), 0);
  EXPECT_STREQ(error_text(), "");
}

TEST_F(ProcTest, UnexpectedAnswersFailTheBoot) {
  struct Case {
    std::uint16_t vid, pid;
    SimFault fault;
    std::string error;
  };
  // The model is chosen so that the faulty answer is one it gives: the 0716 has the 2-byte status,
  // the 0041 a PSI-alive answer. 0x5A42 joins the failure byte 0x5A with the first version byte,
  // 0x42. The last row has no fault, only an unknown VID/PID pair.
  const std::vector<Case> cases = {
      {0x8087, 0x07f5, SimFault::kAckFailure, "Boot-ROM ACK signal failure 0xFF\n"},
      {0x8087, 0x07f5, SimFault::kAckOther, "Unexpected boot-ROM ACK 0x07\n"},
      {0x8087, 0x07f5, SimFault::kStatusFailure, "Boot-ROM STAT signal failure (No valid next state) 0xFF\n"},
      {0x8087, 0x0716, SimFault::kStatusFailure, "Boot-ROM STAT signal failure (No valid next state) 0xFF\n"},
      {0x8087, 0x07ef, SimFault::kStatusOther, "Unexpected boot-ROM STAT 0x09\n"},
      {0x058b, 0x0041, SimFault::kAliveWrong, "Unexpected PSI ALIVE response  0x1234\n"},
      {0x8087, 0x07f5, SimFault::kLoadEblWrong, "Unexpected Load EBL PSI command response  0x1234\n"},
      {0x8087, 0x0716, SimFault::kEblLengthWrong, "Unexpected EBL length response  0x1234\n"},
      {0x8087, 0x07f5, SimFault::kEblLoadFailure, "EBL load failure  0x5A42\n"},
      {0x8087, 0x07f5, SimFault::kEblLoadOther, "Unexpected EBL load response  0x0BAD\n"},
      {0x8087, 0x07f5, SimFault::kProtConfStatus, "ProtConf response unexpected 0x0000\n"},
      {0x8087, 0x07f5, SimFault::kSecStartStatus, "ReqSecStart response unexpected 0x0000\n"},
      {0x8087, 0x07f5, SimFault::kSecEndStatus, "ReqSecEnd response unexpected 0x0000\n"},
      // Device answers that would make the host read outside its buffers.
      {0x8087, 0x0716, SimFault::kVersionTooShort, "Boot-ROM version length 1 too short\n"},
      {0x8087, 0x07f5, SimFault::kEblNameUnterminated, "EBL info block name is not terminated\n"},
      {0x1234, 0x5678, SimFault::kNone, "proc_open failed. VID/PID 0x1234/0x5678 unknown"},
  };
  const std::string path = simple_container("a", "0x1000", pattern(100, 4));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    SimConfig config;
    config.vid = c.vid;
    config.pid = c.pid;
    config.fault = c.fault;
    SimModem sim(config);
    EXPECT_EQ(run(sim, c.vid, c.pid, {path}), 1);
    EXPECT_STREQ(error_text(), c.error.c_str());
    // An empty violation shows that the host gave up because of the answer it read, and not
    // because the simulator refused something it had sent.
    EXPECT_EQ(sim.violation(), "");
    EXPECT_FALSE(sim.reset);
  }
}

TEST_F(ProcTest, ContainerProblemsFailTheRunWithTheirReports) {
  // With no device attached there is no VID/PID, so the run fails although the container is good.
  fake_comm_attach(nullptr, 0, 0);
  const std::string good = simple_container("good", "0x1000", pattern(100, 4));
  const char* paths[] = {good.c_str()};
  testing::internal::CaptureStdout();
  // Called directly and not through run(), which needs a simulator, so the output is captured by
  // hand here.
  EXPECT_EQ(download_run(paths, 1), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_STREQ(error_text(), "proc_set_traits VID/PID vas not available from comm module\n");

  // A region longer than its member.
  const std::string short_image =
      container("short", {{"m.fls", "m.sec", "Code", {{"m.img", "0x1000", "200"}}}}, {{"m.img", pattern(100, 4)}});
  SimModem sim(SimConfig{});
  EXPECT_EQ(run(sim, 0x8087, 0x07f5, {short_image}), 1);
  EXPECT_NE(printed_.find("[fls3_get_error][189] [fls3_read length exceeds image end\n]\r\n"), std::string::npos);

  // No PSI among the boot files.
  const std::string no_psi = make_container(dir_, "nopsi.tar", {{"meta.json", meta_json({{"e.bin", "EBL", "1"}}, {})}});
  SimModem sim2(SimConfig{});
  EXPECT_EQ(run(sim2, 0x8087, 0x07f5, {no_psi}), 1);
  // The stored text ends in a newline, which is why the closing bracket stands on the next line of
  // the report.
  EXPECT_NE(printed_.find("[meta_get_error][436] [Could not find boot file of type <PSI>\n]\r\n"), std::string::npos);

  // A second container whose meta file cannot be read: no reset.
  const std::string no_meta = make_container(dir_, "nometa.tar", {{"x.bin", "x"}});
  SimModem sim3(SimConfig{});
  // The good container goes first, so the second one fails with the modem booted and one region
  // already written.
  EXPECT_EQ(run(sim3, 0x8087, 0x07f5, {good, no_meta}), 1);
  EXPECT_NE(printed_.find("[meta_get_error][436] [FLS3 file Unknown Error in [meta.json]]\r\n"), std::string::npos);
  EXPECT_FALSE(sim3.reset);
  EXPECT_EQ(sim3.flash.size(), 1u) << "what was written stays written";
}

}  // namespace
