// Whole flows of padforge on a strict simulated controller: the firmware, HID-descriptor and parameter
// updates and the combined upgrade of each IC type, compared write by write with the sequences below
// (written out from the controllers' register descriptions, not from the code), the state the flash
// and the controller are left in, and the same flows with each feature report failing in turn.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

#include "controller_values.h"
#include "image_files.h"
#include "test_support.h"

namespace lumetra::testing {
namespace {

using ::testing::ElementsAreArray;
using Lines = std::vector<std::string>;

// Status reads (or command-register reads) an operation of the strict controller stays busy for.
constexpr int kBusy = 2;

Lines& operator+=(Lines& a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Lines operator+(Lines a, const Lines& b) { return a += b; }

std::string w(int bank, int addr, int value) {
  char line[32];
  std::snprintf(line, sizeof line, "w %d:%d=%02X", bank, addr, value & 0xFF);
  return line;
}

std::string r(int bank, int addr) { return "r " + std::to_string(bank) + ":" + std::to_string(addr); }
std::string uw(int bank, int addr, int value) { return "u" + w(bank, addr, value); }
std::string ur(int bank, int addr) { return "u" + r(bank, addr); }

int ceilDiv(int a, int b) { return (a + b - 1) / b; }
// Sectors 0 to 14 exist: a range that reaches sector 16 is cut to end at 14.
int cut(int first, int count) { return first + count >= 16 ? 15 - first : count; }

const Lines kIcType = {r(0, 121), r(0, 120)};

// The 0x239 flash engine and its test and regular modes.
struct Expect239 {
  Lines status() const { return {r(6, 39), r(6, 40)}; }
  Lines level0() const { return Lines{w(6, 32, values::kLevel0Unlock)} + status(); }
  Lines level1() const { return Lines{w(6, 34, values::kLevel1Unlock)} + status(); }
  Lines waitDone() const {
    Lines l;
    for (int i = 0; i < kBusy; ++i) l += status(), l.push_back("sleep 1000");
    return l += status();
  }
  Lines close() const { return Lines{w(6, 37, 0xDD)} + status(); }
  Lines eraseSectors(int first, int count) const {
    Lines l = level0();
    l += level1();
    l += {w(6, 35, first), w(6, 36, count), w(6, 37, 0x44)};
    l += waitDone();
    return l += close();
  }
  Lines writeSram(int length) const {
    Lines l = level0();
    l.push_back(w(6, 37, 0x11));
    for (int i = 0; i < ceilDiv(length, 4096) * 16; ++i) l += {r(6, 38), "burst 256"};
    l += status();
    return l += close();
  }
  Lines checkBist(int first, int count) const {
    Lines l = {w(4, 28, 0), w(4, 29, 0)};
    l += level0();
    l += level1();
    l += {w(6, 33, 1), w(6, 35, first), w(6, 36, count - 1), w(6, 37, 0x33)};
    l += waitDone();
    l += status();  // verify failed?
    l += status();  // program access overflow?
    return l += close();
  }
  Lines program(int size, int page, bool erase) const {
    Lines l;
    if (erase) l += eraseSectors(page / 16, cut(page / 16, ceilDiv(size, 4096)));
    for (int index = 0; index < size; index += 40960, page += 160) {
      const int chunk = std::min(40960, size - index);
      l += writeSram(chunk);
      l += checkBist(page / 16, ceilDiv(chunk, 4096));
    }
    return l;
  }
  Lines testMode() const {
    Lines l = {w(8, 104, 0), "sleep 200", w(6, 125, values::kCpuHold), w(0, 124, values::kCpuControlKey), w(0, 4, 2),
               w(0, 2, 0xC0), r(0, 2), r(0, 4), w(4, 24, values::kFlashEngineEnable)};
    const int setup[][2] = {
        {24, values::kFlashEngineEnable}, {25, 1}, {47, 16}, {30, 1}, {31, 0}, {32, 0}, {33, 0}, {34, 0}, {48, 0},
        {49, 0}, {50, 0}, {44, 4}, {47, 65}, {26, 255}, {30, 0}, {31, 0}, {44, 2}, {47, 65}, {26, 255}, {30, 0},
        {31, 0}, {44, 2}, {47, 0}, {26, 255}, {30, 0}, {31, 0}, {44, 2}, {47, 65}, {26, 255}, {30, 0}, {31, 0},
        {44, 2}, {47, 65}, {26, 255}, {30, 0}, {31, 0}, {44, 2}, {47, 0}, {26, 255}, {30, 0}, {31, 0}, {44, 2},
        {47, 0}, {26, 1}, {30, 2}, {31, 0}, {36, 0}, {37, 0}, {38, 0}, {39, 0}, {44, 2}, {47, 0}, {26, 255},
        {30, 1}, {31, 0}, {36, 255}, {37, 255}, {38, 255}, {39, 255}, {44, 2}, {47, 0}, {26, 171}, {30, 1},
        {31, 0}, {32, 0}, {33, 0}, {34, 0}, {44, 4}};
    static_assert(sizeof setup / sizeof setup[0] == 68);
    for (const auto& s : setup) l.push_back(w(4, s[0], s[1]));
    return l;
  }
  Lines regularMode() const {
    return {w(4, 24, 0),
            w(6, 125, 1),
            w(1, 32, values::kRestartKey[0]),
            w(1, 33, values::kRestartKey[1]),
            "sleep 50",
            w(0, 124, values::kCpuControlKey),
            w(0, 0, 2),
            "sleep 20",
            w(0, 4, 0),
            "sleep 20",
            r(6, 16)};
  }
};

// The serial-flash engines of 0x255 (op-code registers and a command) and 0x274 (command frames).
struct ExpectSerial {
  int ic;
  // Whether the flash is still busy from an erase or a page program nobody waited for.
  mutable bool pending = false;

  int sramBank() const { return ic == 0x255 ? 2 : 6; }
  Lines engineWait(int reg) const {
    Lines l;
    for (int i = 0; i <= kBusy; ++i) l += {"sleep 1", r(4, reg)};
    return l;
  }
  Lines transfer(int c, int opcode, int length) const {
    Lines l = {w(4, 44, 0), w(4, 32, opcode), w(4, 34, length & 0xFF), w(4, 35, length >> 8), w(4, 44, c)};
    return l += engineWait(44);
  }
  Lines frame(int mode, std::initializer_list<int> bytes) const {
    Lines l = {w(4, 44, mode)};
    int reg = 64;
    for (int b : bytes) l.push_back(w(4, reg++, b));
    l.push_back(w(4, 86, 1));
    return l += engineWait(86);
  }
  Lines requestStatus() const {
    return ic == 0x255 ? transfer(8, 0x05, 1) : frame(1, {0x05, 0x01, 0x00, 0x01, 0x01, 0, 0, 0});
  }
  Lines poll() const { return requestStatus() + Lines{"sleep 1", r(4, 28)}; }
  Lines waitReady() const {
    Lines l;
    for (int i = 0; i <= (pending ? kBusy : 0); ++i) l += poll();
    pending = false;
    return l;
  }
  Lines writeEnable() const {
    Lines l = ic == 0x255 ? transfer(2, 0x06, 0) : frame(0, {0x06, 0x01, 0, 0, 0, 0, 0, 0});
    return l += poll();
  }
  Lines address(int a) const {
    if (ic == 0x255) return {w(4, 36, a), w(4, 37, a >> 8), w(4, 38, a >> 16)};
    return {w(4, 72, a), w(4, 73, a >> 8), w(4, 74, a >> 16), w(4, 75, a >> 24)};
  }
  Lines eraseSector(int sector) const {
    Lines l = waitReady();
    l += writeEnable();
    l += address(sector * 4096);
    if (ic == 0x255) {
      l += transfer(2, 0x20, 3);
      pending = true;
      l += waitReady();
    } else {
      l += frame(0, {0x20, 0x25, 0, 0, 0, 0, 0, 0});
      pending = true;
    }
    return l;
  }
  Lines fillSram() const {
    const int b = sramBank();
    return {w(b, 9, 8), w(b, 10, 0), r(b, 11), "burst 256", w(b, 10, 1)};
  }
  Lines programPage(int page) const {
    Lines l = waitReady();
    l += writeEnable();
    l += address((page & 0xFF) * 256);
    l += {w(4, 46, 0), w(4, 47, 0)};
    if (ic == 0x255) {
      l += transfer(0x81, 0x02, 256);
      pending = true;
      l += waitReady();
    } else {
      l += frame(0x84, {0x02, 0x25, 0x00, 0x01, 0x00, 0x01, 0, 0});
      pending = true;
    }
    return l;
  }
  Lines eraseSectors(int first, int count) const {
    Lines l;
    for (int s = first; s < first + count; ++s) l += eraseSector(s);
    return l;
  }
  Lines program(int size, int page, bool erase) const {
    Lines l = {w(1, 13, 2)};
    if (erase) l += eraseSectors(page / 16, cut(page / 16, ceilDiv(size, 4096)));
    for (int index = 0; index < size; index += 256, ++page) {
      l += fillSram();
      l += programPage(page);
    }
    return l;
  }
  Lines enterFlashMode() const {
    return {w(1, 44, values::kFlashModeEntry[0]), w(1, 45, values::kFlashModeEntry[1]), "sleep 10"};
  }
  // `polls` reads of (6,112) until its ready bit shows.
  Lines leaveFlashMode(int polls) const {
    Lines l = {w(1, 44, values::kFlashModeExit[0]), w(1, 45, values::kFlashModeExit[1]), "sleep 500", r(6, 112)};
    for (int i = 1; i < polls; ++i) l += {"sleep 10", r(6, 112)};
    return l;
  }
  Lines crcReport(int code) const {
    Lines l = {uw(0, 130, code)};
    for (int i = 0; i <= kBusy; ++i) l += {"sleep 1", ur(0, 130)};
    return l += {ur(0, 132), ur(0, 133), ur(0, 134), ur(0, 135)};
  }
};

// The exit pair is answered with the ready bit 520 ms later: at 500, 510 and 520 ms.
constexpr int kExitPolls = 3;

std::string bytesOf(const Image& v) { return std::string(v.begin(), v.end()); }

Image slice(const Image& v, std::size_t begin, std::size_t end) {
  return Image(v.begin() + static_cast<long>(begin), v.begin() + static_cast<long>(std::min(end, v.size())));
}

// One flow: the words after the node path, what the flash must hold afterwards, and how the output
// says the flow succeeded.
struct Flow {
  const char* name;
  int ic;
  std::function<Lines()> expected;           // after the IC-type read
  std::vector<std::pair<int, Image>> images;  // page and bytes
  bool halted;                                // 0x239: a flow that starts (and ends) in test mode
  bool endsRegular;                           // whether the flow ends with the controller in regular mode
  std::function<bool(const std::string&)> succeeded;
  std::vector<std::string> words;  // "FILE" stands for the flow's file
  std::string file;                // the file's content
  // Printed before the final reset into regular mode (flows that end in regular mode).
  std::string beforeFinalReset = "";
  // What the flow prints at its end.
  std::string report = "";
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool upSucceeded(const std::string& out) {
  return has(out, "=== Reset to Regular Mode ===\n") && !has(out, "Failed to upgrade") && !has(out, "Reset failed");
}
bool fwSucceeded(const std::string& out) {
  return has(out, "writeFirmware() result: 1\n") && !has(out, "Reset failed");
}

const Image kUp239 = pattern(0xE000, 3);
const Image kUp255 = pattern(0xF000, 5);
const Image kUp274 = pattern(0xE000 + 0x800, 7);
const Image kFwSmall = pattern(0x1100, 11);  // 17 pages: two sectors, a last page of its own
const Image kFwTwoChunks = pattern(40960 + 300, 13);

const std::string kHidText = "# Version: 1.2.3.4\n0x05\n0x01\n0x09\n0x02\n0xA1\n0x01\n0x85\n0x07\n0xC0\n";
Image hidImage() {
  const Image data = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x07, 0xC0};
  Image image = imageHeader(static_cast<std::uint16_t>(data.size()), fletcher32(data.data(), data.size()), 0x04010203);
  image.insert(image.end(), data.begin(), data.end());
  return image;
}
const std::string kParamText = "0, 3, 7\n1, 0x10, 255\n7, 127, 0x2A\n";
Image paramImage() {
  Image data(1024, 0);
  data[3] = 7;
  data[128 + 16] = 0xFF;
  data[7 * 128 + 127] = 0x2A;
  Image image = imageHeader(0x400, fletcher32(data.data(), data.size()), 0);
  image.insert(image.end(), data.begin(), data.end());
  return image;
}

// What an upgrade of 0x255 prints after its final reset: the CRCs the controller computed over the
// flash, and the two versions.
std::string crcReport255() {
  char text[512];
  std::snprintf(text, sizeof text,
                "=== Reset to Regular Mode ===\n"
                "=== The related information reports after bin file updated===\n"
                "The FW CRC content is : 0x%8x\n"
                "The PARAM CRC content is : 0x%8x\n"
                "The DEFAULT FW CRC content is : 0x%8x\n"
                "The DEFAULT PARAM CRC content is : 0x%8x\n"
                "The firmware version is 0\n"
                "The parameter version is 0\n",
                fletcher32(kUp255.data(), 0xE000), fletcher32(kUp255.data() + 0xE000, 0x1000), fletcher32(nullptr, 0),
                fletcher32(nullptr, 0));
  return text;
}

const char kRegular[] = "=== Reset to Regular Mode ===\n";
const char kFwRead[] = "Read firmware file, res = 1\n";

std::vector<Flow> flows() {
  const Expect239 e239;
  std::vector<Flow> f;
  f.push_back({"Up239", 0x239,
               [e239] {
                 Lines l = e239.testMode();
                 l += e239.eraseSectors(0, 11);
                 l += e239.program(0x1000, 176, true);
                 l += e239.program(0x2000, 192, true);
                 l += e239.program(0xB000, 0, false);
                 return l += e239.regularMode();
               },
               {{0, slice(kUp239, 0, 0xB000)}, {176, slice(kUp239, 0xB000, 0xC000)}, {192, slice(kUp239, 0xC000, 0xE000)}},
               false, true, upSucceeded, {"up", "FILE"}, bytesOf(kUp239), kRegular});
  for (const auto& [name, image] : {std::pair{"UpdateFw239", kFwSmall}, std::pair{"UpdateFw239TwoChunks", kFwTwoChunks}}) {
    const int size = static_cast<int>(image.size());
    f.push_back({name, 0x239,
                 [e239, size] {
                   Lines l = e239.program(size, 0, true);
                   return l += e239.regularMode();
                 },
                 {{0, image}}, true, true, fwSucceeded, {"update_fw", "FILE"}, bytesOf(image), kFwRead});
  }
  f.push_back({"UpdateHid239", 0x239, [e239] { return e239.program(static_cast<int>(hidImage().size()), 192, true); },
               {{192, hidImage()}}, true, false,
               [](const std::string& out) { return has(out, "writeHidDesc() result: 1\n"); },
               {"update_hid", "FILE"}, kHidText});
  f.push_back({"UpdateParam239", 0x239, [e239] { return e239.program(static_cast<int>(paramImage().size()), 176, true); },
               {{176, paramImage()}}, true, false,
               [](const std::string& out) { return has(out, "writeParameter() result: 1\n"); },
               {"update_param", "FILE"}, kParamText});
  for (int ic : {0x255, 0x274}) {
    const ExpectSerial s{ic};
    const int fw = static_cast<int>(kFwSmall.size());
    f.push_back({ic == 0x255 ? "UpdateFw255" : "UpdateFw274", ic,
                 [s, fw] {
                   Lines l = s.enterFlashMode();
                   l += s.program(fw, 0, true);
                   l += s.leaveFlashMode(kExitPolls);
                   return l += s.leaveFlashMode(1);
                 },
                 {{0, kFwSmall}}, false, true, fwSucceeded, {"update_fw", "FILE"}, bytesOf(kFwSmall), kFwRead});
  }
  const ExpectSerial s255{0x255};
  f.push_back({"Up255", 0x255,
               [s255] {
                 Lines l = s255.enterFlashMode();
                 l += s255.enterFlashMode();
                 l += s255.program(0xE000, 0, true);
                 l += s255.leaveFlashMode(kExitPolls);
                 l.push_back("sleep 100");
                 l += s255.enterFlashMode();
                 l += s255.program(0x1000, 224, true);
                 l += s255.leaveFlashMode(kExitPolls);
                 l += s255.leaveFlashMode(1);
                 for (int code : {0x02, 0x08, 0x10, 0x20}) l += s255.crcReport(code);
                 return l += {ur(0, 127), ur(0, 126)};
               },
               {{0, slice(kUp255, 0, 0xE000)}, {224, slice(kUp255, 0xE000, 0xF000)}}, false, true, upSucceeded,
               {"up", "FILE"}, bytesOf(kUp255), kRegular, crcReport255()});
  const ExpectSerial s274{0x274};
  f.push_back({"Up274", 0x274,
               [s274] {
                 Lines l = s274.enterFlashMode();
                 l += s274.enterFlashMode();
                 l += s274.eraseSectors(0, 1);
                 l += s274.program(0x800, 224, true);
                 l += s274.program(0xE000, 0, true);
                 l += s274.leaveFlashMode(kExitPolls);
                 return l += s274.leaveFlashMode(1);
               },
               {{0, slice(kUp274, 0, 0xE000)}, {224, slice(kUp274, 0xE000, 0xE800)}}, false, true, upSucceeded,
               {"up", "FILE"}, bytesOf(kUp274), kRegular});
  return f;
}

void PrintTo(const Flow& f, std::ostream* os) { *os << f.name; }

class FlowTest : public PadforgeTest, public ::testing::WithParamInterface<Flow> {
 protected:
  // A strict controller of the flow's IC type in the state the flow starts from, its flash holding
  // bytes that are neither erased nor zero.
  void prepare(const Flow& f, touch::testing::Transcript* record) {
    dev.reset();
    transcript.clear();
    sim = std::make_unique<SimController>(f.ic, record);
    sim->strict = true;
    sim->busy_reads = kBusy;
    sim->clock = &clock;
    sim->flash = before;
    sim->set_sys(6, 16, 0x0B);
    if (f.halted) sim->hold_cpu();  // left in test mode by an earlier run
    transcript.clear();
  }
  RunResult runFlow(const Flow& f) {
    const std::string path = file("flow.bin", f.file);
    std::vector<std::string> words = {"sim-node"};
    for (const auto& word : f.words) words.push_back(word == "FILE" ? path : word);
    return runTool(words);
  }
  // Whether the flash holds the flow's images, the rest of each image's last sector erased, and
  // every other sector as it was.
  ::testing::AssertionResult flashIsRight(const Flow& f) const {
    Image want = before;
    for (const auto& [page, bytes] : f.images) {
      const std::size_t at = static_cast<std::size_t>(page) * 256;
      const std::size_t end = (at + bytes.size() + 4095) / 4096 * 4096;
      std::fill(want.begin() + static_cast<long>(at), want.begin() + static_cast<long>(end), 0xFF);
      std::copy(bytes.begin(), bytes.end(), want.begin() + static_cast<long>(at));
    }
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (sim->flash[i] != want[i]) {
        return ::testing::AssertionFailure() << "flash byte " << i << " is " << int{sim->flash[i]} << ", not "
                                             << int{want[i]};
      }
    }
    return ::testing::AssertionSuccess();
  }
  bool modeIsRight(const Flow& f) const {
    if (f.endsRegular) return sim->regular_and_ready();
    return f.ic != 0x239 || sim->cpu_halted();
  }

  const Image before = pattern(61440, 77);
};

std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_P(FlowTest, SendsTheWholeSequenceAndLeavesTheImagesAndTheMode) {
  const Flow& f = GetParam();
  prepare(f, &transcript);
  const std::size_t descriptors = openDescriptors();
  const RunResult r = runFlow(f);
  EXPECT_EQ(openDescriptors(), descriptors);

  ASSERT_TRUE(f.succeeded(r.out)) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  Lines expected = kIcType;
  expected += f.expected();
  const Lines got = script();
  EXPECT_EQ(got.size(), expected.size());
  // The first difference, with a little context, rather than two listings of thousands of lines.
  const auto diff = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  if (diff.first != got.end() || diff.second != expected.end()) {
    const std::size_t at = static_cast<std::size_t>(diff.first - got.begin());
    const std::size_t from = at >= 6 ? at - 6 : 0;
    ADD_FAILURE() << "the transcripts part at line " << at << ":\n"
                  << ::testing::PrintToString(Lines(got.begin() + static_cast<long>(from),
                                                    got.begin() + static_cast<long>(std::min(got.size(), at + 6))))
                  << "\nexpected\n"
                  << ::testing::PrintToString(
                         Lines(expected.begin() + static_cast<long>(std::min(from, expected.size())),
                               expected.begin() + static_cast<long>(std::min(expected.size(), at + 6))));
  }
  EXPECT_TRUE(flashIsRight(f));
  EXPECT_TRUE(modeIsRight(f));
  EXPECT_EQ(sim->programs_without_latch, 0);
  if (!f.report.empty()) {
    EXPECT_TRUE(has(r.out, f.report)) << r.out;
  }
  // The node was opened read-write, without blocking or becoming a terminal, and is closed at the end.
  EXPECT_EQ(sim->opened_flags, std::vector<int>{O_RDWR | O_NONBLOCK | O_NOCTTY});
  ASSERT_FALSE(transcript.empty());
  EXPECT_EQ(transcript.back().kind, touch::testing::Event::Kind::kClose);
  EXPECT_FALSE(sim->is_open());
}

// Failure points: a report of the flow that fails once, or that fails with every report after it
// (the node gone). Flows of up to 400 reports fail each of them once; longer ones the first 20, the
// last 60 and an even spread of 100 (40 beyond 5000 reports) between them, which falls on every
// step of the page loops. The
// node goes at 8 points spread over the flow and at every 4th of its last 100 reports, where the
// final reset runs.
std::vector<std::pair<long, bool>> failurePoints(long calls) {
  std::vector<std::pair<long, bool>> points;
  const long spread = calls > 5000 ? 40 : 100;
  const long stride = calls > 400 ? std::max(1L, (calls - 80) / spread) | 1 : 1;
  for (long call = 0; call < calls; ++call) {
    if (call < 20 || call >= calls - 60 || (call - 20) % stride == 0) points.emplace_back(call, false);
  }
  for (long i = 0; i < 8; ++i) points.emplace_back(calls * i / 8, true);
  for (long call = std::max(0L, calls - 100); call < calls; call += 4) points.emplace_back(call, true);
  return points;
}

// The flow never says it succeeded unless the flash holds the images and the controller is in the
// mode the flow leaves it in, and its final reset into regular mode never passes unless the
// controller is back in regular mode and ready. A report that fails once fails with EIO and, at the
// same point, with the ENXIO of a NACK: neither says the node is gone, so both runs end alike. A node
// that is gone ends the run at once: its first failed report is the last thing sent and its error the
// one line printed, with no wait after it.
TEST_P(FlowTest, NeverReportsSuccessWhenAReportFails) {
  const Flow& f = GetParam();
  clock = touch::testing::SimClock{};
  prepare(f, nullptr);
  runFlow(f);
  const long calls = sim->feature_calls();
  ASSERT_GT(calls, 0);
  const auto points = failurePoints(calls);
  long succeeded = 0;
  for (const auto& [call, gone] : points) {
    if (gone) {
      clock = touch::testing::SimClock{};
      prepare(f, nullptr);
      sim->faults.vanish_after = call;
      const RunResult r = runFlow(f);
      const std::string where = "report " + std::to_string(call) + " of " + std::to_string(calls) + " and all after it";
      ASSERT_EQ(r.status, 1) << where;
      ASSERT_EQ(sim->vanished_calls(), 1) << where << ":\n" << r.out;
      ASSERT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << where << ":\n" << r.err;
      ASSERT_EQ(sim->now_ms(), sim->vanished_at_ms()) << where;
      continue;
    }
    RunResult first{};
    for (const int error : {EIO, ENXIO}) {
      clock = touch::testing::SimClock{};
      prepare(f, nullptr);
      sim->faults.fail_call = call;
      sim->faults.fail_errno = error;
      RunResult r = runFlow(f);
      const std::string where =
          std::string(std::strerror(error)) + " at report " + std::to_string(call) + " of " + std::to_string(calls);
      const bool wrongState = !flashIsRight(f) || !modeIsRight(f);
      ASSERT_FALSE(f.succeeded(r.out) && wrongState) << where << ":\n" << r.out;
      if (f.endsRegular && has(r.out, f.beforeFinalReset) && !has(r.out, "Reset failed")) {
        ASSERT_TRUE(sim->regular_and_ready()) << where << ":\n" << r.out;
      }
      if (error == EIO) {
        succeeded += f.succeeded(r.out);
        first = std::move(r);
        continue;
      }
      ASSERT_EQ(r.out, first.out) << where;
      const std::string nxio = std::strerror(ENXIO);
      for (auto at = r.err.find(nxio); at != std::string::npos; at = r.err.find(nxio)) {
        r.err.replace(at, nxio.size(), std::strerror(EIO));
      }
      ASSERT_EQ(r.err, first.err) << where;
    }
  }
  RecordProperty("failure_points", static_cast<int>(points.size()));
  std::printf("%s: %zu failure points over %ld reports, %ld single failures passed\n", f.name, points.size(), calls,
              succeeded);
}

INSTANTIATE_TEST_SUITE_P(Padforge, FlowTest, ::testing::ValuesIn(flows()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumetra::testing
