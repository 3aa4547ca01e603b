// The whole download over the real transport (comm.cc) and a simulated USB bus and clock: every
// bulk transfer and wait compared with the sequence the protocol prescribes, then every transfer
// and every reply made to fail in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "comm.h"
#include "container_builder.h"
#include "error.h"
#include "fake_usb.h"
#include "fls3.h"
#include "log.h"
#include "proc.h"
#include "sim_modem.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The time-out expected on each transfer that gets its answer in one piece.
constexpr unsigned kProtocolTimeout = 101530;
// Written out instead of taken from proc.h, so a changed buffer size there shows up as a
// difference in the record.
constexpr std::size_t kFrame = 16392;
constexpr std::size_t kConfFrame = 2056;

Bytes to_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// The check byte that follows each loader image on the bus.
std::uint8_t xor_of(const Bytes& data) {
  std::uint8_t x = 0;
  for (std::uint8_t b : data) x ^= b;
  return x;
}

// A frame of the loader's protocol in a zero-filled buffer: checksum, type, length, payload.
Bytes frame(std::size_t buffer, std::uint16_t type, const Bytes& payload) {
  // Built without frame_build, so the two check each other. The payload must fit in buffer - 8
  // bytes, as the copy below doesn't test it.
  Bytes f(buffer, 0);
  const auto length = static_cast<std::uint32_t>(payload.size());
  // The sum of the type, both halves of the length and each payload byte, of which the low 16 bits
  // are kept. Adding the whole length is enough for its low half. Type 0x0205 with two zero bytes
  // gives 0x0207, so the frame starts 07 02 05 02 02 00 00 00.
  std::uint32_t sum = type + length + (length >> 16);
  for (std::uint8_t b : payload) sum += b;
  f[0] = static_cast<std::uint8_t>(sum);
  f[1] = static_cast<std::uint8_t>(sum >> 8);
  f[2] = static_cast<std::uint8_t>(type);
  f[3] = static_cast<std::uint8_t>(type >> 8);
  const Bytes l = le32(length);
  std::copy(l.begin(), l.end(), f.begin() + 4);
  std::copy(payload.begin(), payload.end(), f.begin() + 8);
  return f;
}

// The expected bus record, built step by step. Every read waits 20 ms after its transfer.
struct Transcript {
  std::vector<std::string> lines;
  std::vector<bool> reply_checked;  // per frame reply: whether an error report in it counts

  void out(const Bytes& data) {
    if (data.empty()) return;  // nothing to send is no transfer
    lines.push_back("out 02 " + std::to_string(data.size()) + " t=" + std::to_string(kProtocolTimeout) + " " +
                    render(data));
  }
  // Expects the whole answer in one transfer, so the time-out is the full one and a single wait
  // follows.
  void in(std::size_t len) {
    lines.push_back("in 83 " + std::to_string(len) + " t=" + std::to_string(kProtocolTimeout) + " -> " +
                    std::to_string(len));
    lines.push_back("sleep 20");
  }
  // Frame and reply both fill the full buffer, however short the payload is. checked is false only
  // for a reply in which an error report goes unnoticed.
  void send_frame(std::uint16_t type, const Bytes& payload, bool checked = true) {
    out(frame(kFrame, type, payload));
    in(kFrame);
    reply_checked.push_back(checked);
  }
};

bool is(std::uint16_t vid, std::uint16_t pid, std::uint16_t v, std::uint16_t p) { return vid == v && pid == p; }

struct Region {
  std::string name;
  std::uint32_t addr;
  std::string data;
};

struct Record {
  std::string file;
  std::string sec_pack;  // member name, "" for the custom pack
  std::string type;
  std::vector<Region> regions;
};

class DownloadTest : public DownloadFixture {
 protected:

  // Packs the two loaders first, then each record's security pack and regions, and meta.json last.
  // All members pass through one staging directory, so their names must differ across the records
  // or a later one would overwrite an earlier one.
  std::string make(const std::string& name, const std::vector<Record>& records) {
    std::vector<Member> members = {{"PSI_flash.bin", psi_}, {"EBL_flash.bin", ebl_}};
    std::vector<MetaDownload> downloads;
    for (const Record& r : records) {
      MetaDownload d{r.file, r.sec_pack, r.type, {}};
      // The custom pack has no security pack, so there is no member to add for it.
      if (!r.sec_pack.empty()) members.push_back({r.sec_pack, sec_pack(r.sec_pack)});
      for (const Region& region : r.regions) {
        char addr[16];
        std::snprintf(addr, sizeof addr, "0x%08X", region.addr);
        d.regions.push_back({region.name, addr, std::to_string(region.data.size())});
        members.push_back({region.name, region.data});
      }
      downloads.push_back(d);
    }
    // One size is hexadecimal and the other decimal, so both notations of the meta file are read.
    // They must match the lengths of psi_ and ebl_.
    members.push_back({"meta.json", meta_json({{"PSI_flash.bin", "PSI", "0x1235"}, {"EBL_flash.bin", "EBL", "5000"}},
                                              downloads)});
    return make_container(dir_, name, members);
  }

  // Security packs are longer than the 2048 bytes that are sent.
  static std::string sec_pack(const std::string& name) { return pattern(2100, 40 + static_cast<unsigned>(name.size())); }

  // Adds the boot sequence for one model: sync, PSI, EBL and the ProtConf exchange. The simulator
  // is needed because the ProtConf payload is made from its info block.
  void expect_boot(Transcript& t, std::uint16_t vid, std::uint16_t pid, const SimModem& sim) const {
    if (is(vid, pid, 0x8087, 0x07f5)) {
      t.out(to_bytes("ATAT"));
    } else {
      t.out(to_bytes("AT"));
      t.out(to_bytes("AT"));
    }
    // The 18-byte answer is read in two steps, 2 bytes and then 16.
    t.in(2);
    t.in(16);  // the simulator's version block (8087:0716 announces two bytes more)
    const Bytes psi = to_bytes(psi_);
    // The second and third bytes are the length of the PSI, 0x1235, low byte first.
    t.out({0x30, 0x35, 0x12, 0x00});
    t.out(psi);
    t.out({xor_of(psi)});
    t.in(1);  // acknowledgement
    if (is(vid, pid, 0x8087, 0x0716)) {
      t.in(2);  // two status bytes, no PSI-alive answer
    } else {
      if (!is(vid, pid, 0x058b, 0x0041)) t.in(1);  // status
      t.in(2);                                      // PSI alive
    }
    if (!is(vid, pid, 0x8087, 0x0716) && !is(vid, pid, 0x058b, 0x0041)) {
      t.out({0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00});
      t.in(2);
    }
    const Bytes ebl = to_bytes(ebl_);
    // The length goes ahead on its own and is answered before the image is sent: 5000 is 0x1388,
    // so the bytes are 88 13 00 00.
    t.out(le32(5000));
    t.in(2);
    t.out(ebl);
    t.out({xor_of(ebl)});
    t.in(2);
    t.in(76);
    // The modem gets its own info block back with a few bytes changed. Bytes 0x36 and 0x37 are
    // cleared in each case; bit 5 of byte 0x40 and byte 0x39 change only if bit 0 of byte 0x32 is
    // set.
    Bytes info = sim.info_block();
    info[0x36] = info[0x37] = 0;
    if (info[0x32] & 0x01) {
      info[0x40] &= 0xDF;
      info[0x39] = 1;
    }
    // The first framed message, and the only one in the smaller buffer; its reply is the first
    // entry of reply_checked.
    t.out(frame(kConfFrame, 0x0086, info));
    t.in(kConfFrame);
    t.reply_checked.push_back(true);
  }

  // Adds one secure record: the start frame with the pack, then for each region its address and
  // its blocks, then the end frame. The address is sent once per region, not once per block.
  static void expect_secure(Transcript& t, const Record& r) {
    const std::string pack = sec_pack(r.sec_pack);
    t.send_frame(0x0204, to_bytes(pack.substr(0, 2048)));
    for (const Region& region : r.regions) {
      t.send_frame(0x0802, le32(region.addr));
      std::size_t offset = 0;
      // The body runs at least once, so an empty region still gets a length frame of 0 and a
      // reply, with no data transfer between them. A region of 0x100001 bytes gives blocks of
      // 0x100000 and 1.
      do {
        const std::size_t n = std::min<std::size_t>(region.data.size() - offset, 0x100000);
        // This frame has no reply of its own: the modem answers only after the raw data, so
        // send_frame can't be used here.
        t.out(frame(kFrame, 0x080F, le32(static_cast<std::uint32_t>(n))));
        t.out(to_bytes(region.data.substr(offset, n)));
        t.in(kFrame);
        t.reply_checked.push_back(true);
        offset += n;
      } while (offset < region.data.size());
    }
    t.send_frame(0x0205, {0x00, 0x00});
  }

  // Adds one custom record, its data inside frames of at most 16 KiB. start belongs to the caller
  // and is cleared by the first block, so later records of the same type send no second start
  // frame.
  static void expect_custom(Transcript& t, const Record& r, bool* start) {
    for (const Region& region : r.regions) {
      std::size_t offset = 0;
      do {
        const std::size_t remaining = region.data.size() - offset;
        const std::size_t n = std::min<std::size_t>(remaining, 0x4000);
        if (*start) {
          Bytes control(16, 0);
          control[0] = 0x01;
          control[7] = 0x83;
          // The start frame goes out before the first block, so remaining is still the full length
          // of the first region: 20000 is 0x4E20 and gives 20 4E.
          control[8] = static_cast<std::uint8_t>(remaining);
          control[9] = static_cast<std::uint8_t>(remaining >> 8);
          t.send_frame(0x080C, control, false);  // its reply is not examined
          *start = false;
        }
        t.send_frame(0x080D, to_bytes(region.data.substr(offset, n)));
        // True for the last block of a region only: 16384 bytes end after one data frame, 16385
        // after a second one with a single byte. The end payload is 4 and 6 as little-endian
        // words, then eight zero bytes.
        if (remaining <= 0x4000) {
          Bytes end = le32(4);
          const Bytes six = le32(6);
          end.insert(end.end(), six.begin(), six.end());
          end.resize(16, 0);
          t.send_frame(0x080C, end);
        }
        offset += n;
      } while (offset < region.data.size());
    }
  }

  // The records of one container in the order of their types: PSI, SLB, Code, then the rest; the
  // custom pack's start frame once per type.
  static void expect_downloads(Transcript& t, const std::vector<Record>& records) {
    // Each pass picks the records of one type and keeps their order in the container; the empty
    // string stands for the types not named. For records() this gives psiimg.fls, slb.fls, then
    // modem.fls, nvm.fls and eight.fls, and the three custom packs at the end.
    for (const char* type : {"PSI", "SLB", "Code", ""}) {
      bool start = true;
      for (const Record& r : records) {
        const bool known = r.type == "PSI" || r.type == "SLB" || r.type == "Code";
        if (std::string(type).empty() ? known : r.type != type) continue;
        if (r.file == "custpack.fls") {
          expect_custom(t, r, &start);
        } else {
          expect_secure(t, r);
        }
      }
    }
  }

  // The reset frame is only sent; no reply is read after it.
  static void expect_reset(Transcript& t) { t.out(frame(kFrame, 0x0208, {0x01, 0x10, 0x11, 0x00})); }

  // The protocol channel's lines of a good run over one container.
  static std::string expected_log(const std::vector<Record>& records) {
    // The log must match to the letter, spelling included. The PSI size is printed in decimal,
    // 0x1235 as 4661.
    std::string log =
        "LOG_PROC_FX: Sync process\n"
        "LOG_PROC_FX: Boot tranfer PSI\n"
        "LOG_PROC_FX: Boot tranfer PSI psi_info.size[4661]\n"
        "LOG_PROC_FX: Boot tranfer EBL\n"
        "LOG_PROC_FX: EBL: SIMEBL   Version 3,14\n"
        "LOG_PROC_FX: Boot finalize boot sequence\n";
    for (const char* type : {"PSI", "SLB", "Code", ""}) {
      for (const Record& r : records) {
        const bool known = r.type == "PSI" || r.type == "SLB" || r.type == "Code";
        if (std::string(type).empty() ? known : r.type != type) continue;
        log += "LOG_PROC_FX: Download file: " + r.file + "\n";
        // A custom pack logs its file name but no line per region.
        if (r.file == "custpack.fls") continue;
        for (std::size_t i = 0; i < r.regions.size(); ++i) log += "LOG_PROC_FX:  - Region " + std::to_string(i) + "\n";
      }
    }
    return log + "LOG_PROC_FX: Reset target\n";
  }

  // Records with region lengths at and around the 16 KiB custom-pack block and the 1 MiB secure
  // block, several records of one type, and a region of length 0.
  std::vector<Record> records() const {
    // The types are mixed on purpose of the ordering check: a download in container order would
    // not match. The addresses of custom records go into the meta file but never onto the bus.
    return {
        {"modem.fls", "modem.sec", "Code",
         {{"m0.img", 0x00400000, pattern(0x100001, 11)}, {"m1.img", 0x00600000, pattern(16384, 12)},
          {"m2.img", 0x00700000, ""}}},
        {"custpack.fls", "", "Custom", {{"c0.img", 0, pattern(70000, 13)}, {"c1.img", 0, pattern(16383, 14)}}},
        {"psiimg.fls", "p.sec", "PSI", {{"p0.img", 0x00001000, pattern(16385, 15)}}},
        {"custpack.fls", "", "Custom", {{"c2.img", 0, pattern(16384, 16)}, {"c3.img", 0, pattern(16385, 17)}}},
        {"nvm.fls", "nvm.sec", "Code", {{"n0.img", 0x00800000, pattern(16383, 18)}}},
        {"slb.fls", "slb.sec", "SLB", {{"s0.img", 0x00002000, pattern(100, 19)}}},
        eight("eight.fls", "e.sec", "Code", "e"),
        eight("custpack.fls", "", "Custom", "k"),
    };
  }

  // A record with all eight regions named.
  static Record eight(const std::string& file, const std::string& sec_pack, const std::string& type,
                      const std::string& prefix) {
    // Lengths run from 5 to 12 and each region has its own seed, so a skipped or swapped region
    // changes the record. The prefix keeps the member names of two such records apart.
    Record r{file, sec_pack, type, {}};
    for (unsigned i = 0; i < 8; ++i) {
      r.regions.push_back({prefix + std::to_string(i) + ".img", 0x00900000 + 0x1000 * i, pattern(5 + i, 30 + i)});
    }
    return r;
  }

  // The lengths are repeated in the meta sizes, the expected length bytes and the expected log, so
  // they have to change together.
  std::string psi_ = pattern(0x1235, 1);
  std::string ebl_ = pattern(5000, 2);
};

// Stops at the first differing event, since all later ones would tend to differ as well, and then
// compares the lengths.
void expect_same(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  const std::size_t common = std::min(actual.size(), expected.size());
  for (std::size_t i = 0; i < common; ++i) {
    ASSERT_EQ(actual[i], expected[i]) << "first difference at bus event " << i;
  }
  // The message is built only on a failure, when one list is longer, so the index common is valid
  // in the list it picks.
  EXPECT_EQ(actual.size(), expected.size()) << "bus events after " << common << ": "
                                            << (actual.size() > common ? actual[common] : expected[common]);
}

// Runs the same container on five models with a new simulator for each; only the boot part of the
// expected record depends on the ids.
TEST_F(DownloadTest, WholeTranscriptOfEachModel) {
  const std::vector<Record> recs = records();
  const std::string path = make("all.tar", recs);
  const std::pair<std::uint16_t, std::uint16_t> models[] = {
      {0x8087, 0x07f5}, {0x8087, 0x07ef}, {0x8087, 0x0716}, {0x058b, 0x0041}, {0x2cb7, 0x0202}};
  for (const auto& [vid, pid] : models) {
    SCOPED_TRACE(testing::Message() << std::hex << vid << ":" << pid);
    SimConfig config;
    config.vid = vid;
    config.pid = pid;
    SimModem sim(config);
    ASSERT_EQ(run(sim, vid, pid, {path}), 0) << error_text() << sim.violation();
    EXPECT_EQ(sim.violation(), "");
    // Built after the run, as expect_boot reads the info block of the simulator that was used.
    Transcript t;
    expect_boot(t, vid, pid, sim);
    expect_downloads(t, recs);
    expect_reset(t);
    expect_same(fake_usb().events, t.lines);
    EXPECT_EQ(printed_, expected_log(recs));
    EXPECT_TRUE(sim.reset);
    // The container is closed; the device stays open for the caller to close.
    EXPECT_EQ(fls3_entry_count(), 0);
    EXPECT_EQ(fake_usb().handles, 1);
  }
}

// Both containers hold loaders, but only those of the first are sent. Sorting by type stays within
// a container: b.fls goes before the custom pack of its own container, yet after the custom pack
// of the first.
TEST_F(DownloadTest, SecondContainerIsDownloadedWithoutABoot) {
  const std::vector<Record> first = {
      {"a.fls", "a.sec", "Code", {{"a.img", 0x00100000, pattern(300, 21)}}},
      {"custpack.fls", "", "Custom", {{"ca.img", 0, pattern(20000, 22)}}}};
  const std::vector<Record> second = {
      {"custpack.fls", "", "Custom", {{"cb.img", 0, pattern(16385, 23)}}},
      {"b.fls", "b.sec", "Code", {{"code2.img", 0x00200000, pattern(400, 24)}}}};
  const std::string one = make("one.tar", first);
  const std::string two = make("two.tar", second);
  SimModem sim(SimConfig{});
  ASSERT_EQ(run(sim, 0x8087, 0x07f5, {one, two}), 0) << error_text() << sim.violation();
  Transcript t;
  expect_boot(t, 0x8087, 0x07f5, sim);
  expect_downloads(t, first);
  expect_downloads(t, second);
  expect_reset(t);
  expect_same(fake_usb().events, t.lines);
  EXPECT_EQ(sim.syncs, 1);
}

// Answers that arrive in pieces, each just before the time-out of its transfer: the same download.
TEST_F(DownloadTest, AnswersInPiecesNearTheTimeOut) {
  const std::vector<Record> recs = {{"a.fls", "a.sec", "Code", {{"a.img", 0x00100000, pattern(300, 21)}}},
                                    {"custpack.fls", "", "Custom", {{"ca.img", 0, pattern(20000, 22)}}}};
  const std::string path = make("a.tar", recs);
  SimModem whole(SimConfig{});
  ASSERT_EQ(run(whole, 0x8087, 0x07f5, {path}), 0);
  // Only the writes are compared, because reading in pieces changes the number and the time-outs
  // of the reads.
  std::vector<std::string> outs;
  for (const std::string& e : fake_usb().events) {
    if (e.rfind("out", 0) == 0) outs.push_back(e);
  }
  SimModem pieces(SimConfig{});
  // Attached here and not through run, so the piece size and the delay can be set between the
  // attach and the download.
  fake_comm_attach(&pieces, 0x8087, 0x07f5);
  // 1000-byte pieces: a 16392-byte reply takes 17 transfers, the last with 101530 - 16 * 20 ms.
  fake_usb().in_piece = 1000;
  // This is 101210 ms, exactly what the 17th transfer of a reply has left; one millisecond more
  // would be a time-out.
  fake_usb().in_delay_ms = kProtocolTimeout - 16 * 20;
  const char* argv[] = {path.c_str()};
  testing::internal::CaptureStdout();
  const int status = download_run(argv, 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0) << error_text();
  std::vector<std::string> piece_outs;
  int ins = 0;
  for (const std::string& e : fake_usb().events) {
    if (e.rfind("out", 0) == 0) piece_outs.push_back(e);
    ins += e.rfind("in", 0) == 0;
  }
  EXPECT_EQ(piece_outs, outs);
  // The two records take eight framed replies of 17 pieces each, and the boot reads come on top.
  // The count proves that the answers really came in pieces.
  EXPECT_GT(ins, 17 * 8);
  EXPECT_TRUE(pieces.reset);
}

// Every transfer of a good run failing in turn, every reply carrying an error report in turn: the
// run fails at once with the transport's or the modem's report, sends nothing more and never the
// reset frame, and closes the container. Only the reset frame's own write and the reply to the
// custom pack's start frame are not examined.
TEST_F(DownloadTest, EveryFailurePointEndsTheRun) {
  // Small records that still reach the different kinds of frame: an empty region, a custom pack of
  // two blocks and more than one type.
  const std::vector<Record> recs = {
      {"a.fls", "a.sec", "Code", {{"a.img", 0x00100000, pattern(300, 21)}, {"z.img", 0x00300000, ""}}},
      {"custpack.fls", "", "Custom", {{"ca.img", 0, pattern(20000, 22)}}},
      {"s.fls", "s.sec", "SLB", {{"s.img", 0x00200000, pattern(200, 25)}}}};
  const std::string path = make("a.tar", recs);
  SimModem good(SimConfig{});
  ASSERT_EQ(run(good, 0x8087, 0x07f5, {path}), 0);
  const std::vector<std::string> events = fake_usb().events;
  const int outs = fake_usb().outs;
  const int ins = fake_usb().ins;
  Transcript expected;
  expect_boot(expected, 0x8087, 0x07f5, good);
  expect_downloads(expected, recs);
  expect_reset(expected);
  // The sweeps below use the good run as their yardstick, so it must first match the expected
  // record.
  ASSERT_EQ(events, expected.lines);

  // Index in the good run's events of the nth transfer of one direction.
  auto nth_event = [&](const std::string& prefix, int n) {
    // The counter goes down only on a matching event, because the second condition isn't evaluated
    // otherwise. With fewer than n matches the result is the size of the list.
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].rfind(prefix, 0) == 0 && --n == 0) return i;
    }
    return events.size();
  };
  // last_event is the index of the transfer that fails, which must also be the last event seen.
  // The events before it must equal the good run; the failing one is left out of that comparison
  // because its text may differ. printed_ has to be set before the call.
  auto check_failed = [&](const SimModem& sim, std::size_t last_event, const std::string& error,
                          const std::string& report) {
    EXPECT_STREQ(error_text(), error.c_str());
    EXPECT_NE(printed_.find(report + error + "]\r\n"), std::string::npos) << printed_;
    EXPECT_FALSE(sim.reset);
    EXPECT_EQ(sim.violation(), "");
    EXPECT_EQ(fls3_entry_count(), 0) << "the container is closed";
    const std::vector<std::string>& seen = fake_usb().events;
    ASSERT_EQ(seen.size(), last_event + 1) << "bus events after the failure: " << seen.back();
    EXPECT_TRUE(std::equal(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(last_event), events.begin()));
  };
  int sweeps = 0;
  for (int n = 1; n <= outs; ++n) {
    // Each write is broken in two ways: the transfer reports an error, or it moves fewer bytes
    // than asked.
    for (const bool short_write : {false, true}) {
      SCOPED_TRACE(testing::Message() << (short_write ? "short" : "failed") << " write " << n << " of " << outs);
      SimModem sim(SimConfig{});
      fake_comm_attach(&sim, 0x8087, 0x07f5);
      (short_write ? fake_usb().out_short_at : fake_usb().out_error_at) = n;
      const char* argv[] = {path.c_str()};
      testing::internal::CaptureStdout();
      const int status = download_run(argv, 1);
      printed_ = testing::internal::GetCapturedStdout();
      ++sweeps;
      if (n == outs) {  // the reset frame: its write is not checked
        EXPECT_EQ(status, 0);
        continue;
      }
      EXPECT_EQ(status, 1);
      check_failed(sim, nth_event("out", n),
                   short_write ? "Error: requested length was not fully written \n" : "Error: Write failed <LIBUSB_ERROR_IO>\n",
                   "[comm_get_error][285] [");
    }
  }
  // No read is exempt, not even that of the start frame's reply: its content is ignored, but a
  // failed transfer still ends the run.
  for (int n = 1; n <= ins; ++n) {
    SCOPED_TRACE(testing::Message() << "failed read " << n << " of " << ins);
    SimModem sim(SimConfig{});
    fake_comm_attach(&sim, 0x8087, 0x07f5);
    fake_usb().in_error_at = n;
    const char* argv[] = {path.c_str()};
    testing::internal::CaptureStdout();
    EXPECT_EQ(download_run(argv, 1), 1);
    printed_ = testing::internal::GetCapturedStdout();
    ++sweeps;
    check_failed(sim, nth_event("in", n), "Error: Read failed <LIBUSB_ERROR_IO> \n", "[comm_get_error][285] [");
  }
  const int replies = static_cast<int>(expected.reply_checked.size());
  const std::string reply_line = "in 83 " + std::to_string(kFrame);
  for (int n = 1; n <= replies; ++n) {
    SCOPED_TRACE(testing::Message() << "error report in reply " << n << " of " << replies);
    SimConfig config;
    config.error_on_reply = n;
    config.error_records = {{28, 100, 1, 23}};
    SimModem sim(config);
    const int status = run(sim, 0x8087, 0x07f5, {path});
    ++sweeps;
    // Replies are counted from 1 and the list from 0. For the unexamined reply the whole run must
    // go on as if no report had come.
    if (!expected.reply_checked[static_cast<std::size_t>(n - 1)]) {
      EXPECT_EQ(status, 0) << "the start frame's reply is not examined";
      EXPECT_EQ(fake_usb().events, events);
      continue;
    }
    EXPECT_EQ(status, 1);
    EXPECT_STREQ(error_text(), "EBL2 error: File: flash_drv  Line: 100  Flash device programming failed.\n");
    EXPECT_FALSE(sim.reset);
    EXPECT_EQ(fls3_entry_count(), 0);
    // Nothing after the reply that carried the report (and its 20 ms wait).
    const std::size_t at = n == 1 ? nth_event("in 83 2056", 1) : nth_event(reply_line, n - 1);
    ASSERT_EQ(fake_usb().events.size(), at + 2);
    // The transfer itself succeeds here, so unlike a failed read its event and the wait equal the
    // good run too.
    EXPECT_TRUE(std::equal(fake_usb().events.begin(), fake_usb().events.end(), events.begin()));
  }
  // Writes count twice, once for each way of failing; the sum proves that no loop ended early.
  EXPECT_EQ(sweeps, 2 * outs + ins + replies);
  std::printf("failure sweep: %d writes (failed and short), %d reads, %d replies\n", outs, ins, replies);
}

// A PSI size larger than its member fails before anything is allocated for it (a size near 4 GiB
// would otherwise be allocated first).
TEST_F(DownloadTest, LoaderSizeIsCheckedAgainstItsMember) {
  // The member has 4661 bytes, so 4662 is the smallest size that is too large, and 0xFFFFFFFF is
  // the largest that 32 bits can hold.
  for (const char* size : {"0xFFFFFFFF", "4662"}) {
    SCOPED_TRACE(size);
    const std::string path = make_container(
        dir_, std::string("big") + size + ".tar",
        {{"PSI_flash.bin", psi_}, {"EBL_flash.bin", ebl_},
         {"meta.json", meta_json({{"PSI_flash.bin", "PSI", size}, {"EBL_flash.bin", "EBL", "5000"}}, {})}});
    SimModem sim(SimConfig{});
    EXPECT_EQ(run(sim, 0x8087, 0x07f5, {path}), 1);
    EXPECT_STREQ(error_text(), "fls3_read length exceeds image end\n");
    EXPECT_NE(printed_.find("[fls3_get_error][189] [fls3_read length exceeds image end\n]\r\n"), std::string::npos);
    // The check comes before the transfer, so the modem has received no byte of the PSI.
    EXPECT_TRUE(sim.psi.empty());
    EXPECT_EQ(fls3_entry_count(), 0);
  }
}

}  // namespace
