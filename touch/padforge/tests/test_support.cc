/*
 * Builds the simulated device the tests run on and turns what happened on it into text they can
 * compare. The simulator and the clock append to one transcript, so reports and sleeps keep their
 * relative order; script() and wire() are two renderings of that same record. make() has to run
 * before a test touches the device, and SetUp does so for 0x255, so a test calls it again only to
 * change the IC or start afresh.
 */
#include "test_support.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace lumetra::testing {

using touch::testing::Event;

void PadforgeTest::SetUp() { make(0x255); }

std::string PadforgeTest::file(const std::string& name, const std::string& content) {
  const std::string path = scratch.file(name);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is handed out.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  return path;
}

void PadforgeTest::make(int ic_type) {
  // The device record was built on the old simulator, so it goes before that simulator is
  // replaced. The streams and the clock are kept: printed text and simulated time add up over
  // several make() calls in one test.
  dev.reset();
  transcript.clear();
  sim = std::make_unique<SimController>(ic_type, &transcript);
  dev = std::make_unique<HidDevice>(*sim, clock, streams.out(), streams.err());
  dev->fd = sim->open("sim-node", O_RDWR);
  // Drops whatever opening recorded, so a test can expect an empty transcript when no I/O has
  // followed.
  transcript.clear();
}

RunResult PadforgeTest::runTool(const std::vector<std::string>& args, int passLimit) {
  std::vector<std::string> owned = {"padforge"};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once `owned` is complete, since growing it would move the strings. The
  // closing null is not counted in argc.
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The program gets its own streams, so its output is in the result and not in out() or err().
  CapturedStreams s;
  const int status =
      lumetra::run(static_cast<int>(owned.size()), argv.data(), *sim, clock, s.out(), s.err(), passLimit);
  return s.finish(status);
}

std::vector<std::string> PadforgeTest::script() const {
  std::vector<std::string> lines;
  char line[64];
  for (const Event& e : transcript) {
    const auto& b = e.bytes;
    switch (e.kind) {
      case Event::Kind::kSetFeature:
        // For example 42 25 06 44 becomes "w 6:37=44", and 42 25 16 00 becomes "r 6:37" once the
        // read bit is masked off. Reports of another id or under four bytes count as burst data,
        // less the id byte.
        if (b.size() >= 4 && (b[0] == 0x42 || b[0] == 0x43)) {
          const char* space = b[0] == 0x42 ? "" : "u";
          if (b[2] & 0x10) {
            std::snprintf(line, sizeof line, "%sr %d:%d", space, b[2] & ~0x10, b[1]);
          } else {
            std::snprintf(line, sizeof line, "%sw %d:%d=%02X", space, b[2], b[1], b[3]);
          }
        } else {
          std::snprintf(line, sizeof line, "burst %zu", b.empty() ? 0 : b.size() - 1);
        }
        break;
      case Event::Kind::kGetFeature:
        // `continue` leaves the switch and skips the event; a `break` would add the previous
        // contents of `line` again.
        if (b.empty() || b[0] != 0x41) continue;
        std::snprintf(line, sizeof line, "bget %zu", b.size() - 1);
        break;
      case Event::Kind::kSleep:
        std::snprintf(line, sizeof line, "sleep %u", e.ms);
        break;
      case Event::Kind::kSleepUs:
        std::snprintf(line, sizeof line, "usleep %u", e.us);
        break;
      case Event::Kind::kRawInfo:
        std::snprintf(line, sizeof line, "rawinfo");
        break;
      case Event::Kind::kReportDescriptorSize:
        std::snprintf(line, sizeof line, "rdescsize");
        break;
      case Event::Kind::kReportDescriptor:
        std::snprintf(line, sizeof line, "rdesc");
        break;
      default:
        continue;
    }
    lines.emplace_back(line);
  }
  return lines;
}

std::vector<std::string> PadforgeTest::wire() const {
  std::vector<std::string> lines;
  for (const Event& e : transcript) {
    if (e.kind != Event::Kind::kSetFeature && e.kind != Event::Kind::kGetFeature) continue;
    std::string line = e.kind == Event::Kind::kSetFeature ? "S" : "G";
    if (!e.bytes.empty() && e.bytes[0] == 0x41) {
      line += " 41 +" + std::to_string(e.bytes.size() - 1);
    } else {
      // Exactly a space, two digits and the terminating null.
      char hex[4];
      for (auto byte : e.bytes) {
        std::snprintf(hex, sizeof hex, " %02X", byte);
        line += hex;
      }
    }
    lines.push_back(line);
  }
  return lines;
}

std::unique_ptr<RegisterAccessor> accessorFor(int ic, HidDevice& dev) {
  if (ic == 0x239) return std::make_unique<Vrm610RegAccr>(dev);
  if (ic == 0x274) return std::make_unique<Vrq643RegAccr>(dev);
  return std::make_unique<vrq625RegAccr>(dev);
}

std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> bytes(size);
  // 251 is no divisor of the 256-byte page, so neighbouring pages differ: byte 0 is 0 but byte 256
  // is 5.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i + seed) % 251);
  return bytes;
}

bool containsRun(const std::vector<std::string>& haystack, const std::vector<std::string>& needle) {
  // An empty needle is found in any haystack except an empty one, where begin and end coincide.
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

}  // namespace lumetra::testing
