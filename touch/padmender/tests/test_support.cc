/*
 * Gives each test a scratch working directory, a simulated controller and a way to run the program
 * in-process, then turns what happened into values that compare easily. SetUp enters the directory
 * and installs a controller, which a test may replace before it runs the program. Device calls and
 * waits land in one shared transcript; script and chunks read it without changing it, so a test
 * that wants only later events clears it first. File names resolve against the directory that
 * SetUp enters and TearDown leaves.
 */
#include "test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace padmender::testing {

using touch::testing::Event;

void PadmenderTest::SetUp() {
  old_cwd_ = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  ImageLayout installed;
  // One below the 0x15 of a default ImageLayout, so that a default image counts as an update: 0214
  // to 0215.
  installed.minor = 0x14;
  installed.opcode_seed = 2;
  install(installed);
}

void PadmenderTest::TearDown() { std::filesystem::current_path(old_cwd_); }

void PadmenderTest::install(const ImageLayout& image_layout, std::uint8_t mode_byte) {
  // The new simulator starts without the faults set on the old one, so a test sets them after this
  // call. The transcript is not cleared here.
  sim = std::make_unique<SimController>(build_image(image_layout), &transcript);
  sim->mode_byte = mode_byte;
}

std::string PadmenderTest::write_image(const ImageLayout& image_layout, const std::string& name) {
  const auto bytes = build_image(image_layout);
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // path is returned.
  std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return dir + "/" + name;
}

RunResult PadmenderTest::run(const std::vector<std::string>& args) {
  std::vector<std::string> owned = {"padmender"};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once owned is complete, since growing it could move the strings they
  // point into.
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  CapturedStreams streams;
  const int status = padmender::run(static_cast<int>(owned.size()), argv.data(), *sim, clock,
                                    streams.out(), streams.err());
  return streams.finish(status);
}

std::vector<std::string> PadmenderTest::script() const {
  std::vector<std::string> lines;
  char line[64];
  for (const Event& e : transcript) {
    const auto& b = e.bytes;
    switch (e.kind) {
      case Event::Kind::kWrite:
        if (b.size() >= 6 && b[1] == 0x00) {
          // Fields travel low byte first: F0 10 01 00 from byte 2 on prints as 10F0=0001.
          std::snprintf(line, sizeof line, "w %02X%02X=%02X%02X", b[3], b[2], b[5], b[4]);
        } else if (b.size() >= 8 && b[1] == 0x04) {
          std::snprintf(line, sizeof line, "d %02X%02X %02X %02X %02X %02X", b[3], b[2], b[4], b[5], b[6], b[7]);
        } else {
          std::snprintf(line, sizeof line, "chunk");
        }
        break;
      case Event::Kind::kSetFeature:
        if (b.size() >= 2 && b[0] == 0x04) {
          std::snprintf(line, sizeof line, "mode=%02X", b[1]);
        } else {
          std::snprintf(line, sizeof line, "r %02X%02X", b[3], b[2]);
        }
        break;
      case Event::Kind::kGetFeature:
        // Here continue skips the push after the switch: a register reply adds no line, as its
        // request already gave one.
        if (b.empty() || b[0] != 0x04) continue;
        std::snprintf(line, sizeof line, "mode?");
        break;
      case Event::Kind::kBusyWait:
        std::snprintf(line, sizeof line, "wait %u", e.ms);
        break;
      case Event::Kind::kSleep:
        std::snprintf(line, sizeof line, "sleep %u", e.ms);
        break;
      case Event::Kind::kOpen:
        std::snprintf(line, sizeof line, "open %s", e.path.c_str());
        break;
      case Event::Kind::kClose:
        std::snprintf(line, sizeof line, "close");
        break;
      case Event::Kind::kRead:
      case Event::Kind::kRawInfo:
      case Event::Kind::kReportDescriptorSize:
      case Event::Kind::kReportDescriptor:
        continue;
      case Event::Kind::kSleepUs:
        std::snprintf(line, sizeof line, "sleep %uus", e.us);
        break;
      case Event::Kind::kI2cWrite:
      case Event::Kind::kI2cRead:
      case Event::Kind::kAttrWrite:
        continue;
    }
    lines.emplace_back(line);
  }
  return lines;
}

std::vector<std::vector<std::uint8_t>> PadmenderTest::chunks() const {
  std::vector<std::vector<std::uint8_t>> result;
  for (const Event& e : transcript) {
    if (e.kind == Event::Kind::kWrite && e.bytes.size() >= 2 && e.bytes[1] == 0x10) {
      result.emplace_back(e.bytes.begin() + 2, e.bytes.end());
    }
  }
  return result;
}

bool PadmenderTest::file_exists(const std::string& name) const {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(name.c_str(), &st) == 0;
}

std::vector<std::uint8_t> PadmenderTest::read_file(const std::string& name) const {
  std::ifstream in(name, std::ios::binary);
  // A file that cannot be opened reads as empty, so callers check the size.
  return {std::istreambuf_iterator<char>(in), {}};
}

bool contains_run(const std::vector<std::string>& haystack, const std::vector<std::string>& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

}  // namespace padmender::testing
