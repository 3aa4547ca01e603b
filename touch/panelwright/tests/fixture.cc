/*
 * Builds the inputs of the tests and runs the tool against simulated devices. The constructor
 * attaches the controller to the bus and points the tool's streams at memory; run_with then calls
 * the program in-process, and out() and err() return the text gathered so far. Bus traffic and
 * waits land in a shared transcript, which writes_starting filters and SameTranscript compares.
 */
#include "fixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace panelwright::testing {

// HID items: 0x85 sets the report ID, 0x95 or 0x96 a one- or two-byte count, 0xB1 declares a
// feature report. Tests patch the count of report 5 at bytes 5 and 6, so keep those offsets.
std::vector<std::uint8_t> panel_descriptor() {
  return {0x75, 0x08, 0x85, 0x05, 0x96, 0xFF, 0x00, 0xB1, 0x02, 0x85, 0x08, 0x95, 0x1B,
          0xB1, 0x02, 0x85, 0x0C, 0x95, 0x04, 0xB1, 0x02, 0xC0};
}

std::vector<std::uint8_t> panel_frame() {
  // 5 header bytes, 6 two-byte panel values and 5 two-byte debug values make 27. Values are
  // little-endian: 200 is stored as C8 00 at bytes 7 and 8.
  std::vector<std::uint8_t> frame(27, 0);
  frame[1] = 0x5A, frame[2] = 0xA5;
  const std::uint16_t values[] = {10, 200, 30, 40, 0xFFFF, 60};
  for (int j = 0; j < 6; ++j) frame[5 + 2 * j] = values[j] & 0xFF, frame[6 + 2 * j] = values[j] >> 8;
  return frame;
}

void seal_record(std::uint8_t* record) {
  std::uint8_t sum = 0;
  for (int i = 0; i < 15; ++i) sum = static_cast<std::uint8_t>(sum + record[i]);
  // A record whose only other non-zero byte is 0x87 gets 0x79, as the two add up to 0x100.
  record[15] = static_cast<std::uint8_t>(-sum);
}

std::vector<std::uint8_t> make_image(std::size_t len, std::uint16_t version, bool header) {
  std::vector<std::uint8_t> image(len);
  // `i >> 8` makes successive 256-byte blocks differ: byte 0 is 1 and byte 256 is 2, so a block
  // written to the wrong place shows.
  for (std::size_t i = 0; i < len; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8) + 1);
  // The version's last byte is at 0x401, so a shorter image stays plain pattern even when a header
  // is asked for.
  if (!header || len < 0x402) return image;
  std::fill_n(image.begin(), 48, 0);
  image[14] = 0x87;
  seal_record(&image[0]);
  // Bytes 4 to 7 hold 0x400 in little-endian order, where the version is stored below, high byte
  // first. Each record must be sealed after its last change.
  const std::uint8_t version_record[] = {0x00, 0x00, 0x00, 0x10, 0x00, 0x04, 0x00, 0x00};
  std::copy(std::begin(version_record), std::end(version_record), image.begin() + 16);
  seal_record(&image[16]);
  image[0x400] = static_cast<std::uint8_t>(version >> 8);
  image[0x401] = static_cast<std::uint8_t>(version);
  return image;
}

PanelwrightTest::PanelwrightTest() {
  bus.add_node("/dev/i2c-13");
  bus.attach(0x48, &controller);
  env.out = open_memstream(&out_buf_, &out_len_);
  env.err = open_memstream(&err_buf_, &err_len_);
  char tmpl[] = "/tmp/panelwright-test-XXXXXX";
  dir = mkdtemp(tmpl);
  debug_log = 0;
}

PanelwrightTest::~PanelwrightTest() {
  // Closing a memory stream still updates its buffer pointer, so the buffers are freed only
  // afterwards.
  std::fclose(env.out);
  std::fclose(env.err);
  std::free(out_buf_);
  std::free(err_buf_);
  std::filesystem::remove_all(dir);
  debug_log = 0;
}

std::string PanelwrightTest::out() {
  // The buffer pointer and length are valid only after a flush.
  std::fflush(env.out);
  return std::string(out_buf_, out_len_);
}

std::string PanelwrightTest::err() {
  std::fflush(env.err);
  return std::string(err_buf_, err_len_);
}

std::string PanelwrightTest::write_file(const std::vector<std::uint8_t>& bytes, const std::string& name) {
  const std::string path = dir + "/" + name;
  // The temporary stream closes at the end of this statement, so the file is complete when the
  // path is returned.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return path;
}

int PanelwrightTest::run_with(Env& e, std::vector<std::string> args) {
  args.insert(args.begin(), "panelwright");
  std::vector<char*> argv;
  // Pointers are taken only after the insertion above, which may move the strings. The closing
  // null is not counted in argc.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return run(static_cast<int>(args.size()), argv.data(), e);
}

std::vector<std::vector<std::uint8_t>> PanelwrightTest::writes_starting(const std::vector<std::uint8_t>& prefix) const {
  std::vector<std::vector<std::uint8_t>> found;
  for (const auto& event : transcript)
    if (event.kind == touch::testing::Event::Kind::kI2cWrite && event.bytes.size() >= prefix.size() &&
        std::equal(prefix.begin(), prefix.end(), event.bytes.begin()))
      found.push_back(event.bytes);
  return found;
}

int PanelwrightTest::count(const std::string& text, const std::string& what) {
  int n = 0;
  // Steps one character on, so overlapping matches count: "aa" occurs twice in "aaa".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

namespace {

using touch::testing::Event;

std::string describe(const Event& e) {
  std::ostringstream s;
  // Indexed by the numeric value of Event::Kind, so the order must follow that enum.
  const char* names[] = {"open",  "close",   "write", "read",    "set-feature", "get-feature", "raw-info", "rdesc-size",
                         "rdesc", "sleep",   "sleep-us", "busy-wait", "i2c-write", "i2c-read", "attr-write"};
  s << names[static_cast<int>(e.kind)];
  if (!e.path.empty()) s << ' ' << e.path;
  if (e.kind == Event::Kind::kSleep || e.kind == Event::Kind::kBusyWait) s << ' ' << e.ms << "ms";
  if (e.kind == Event::Kind::kSleepUs) s << ' ' << e.us << "us";
  s << std::hex;
  for (std::size_t i = 0; i < e.bytes.size() && i < 24; ++i) s << ' ' << int(e.bytes[i]);
  if (e.bytes.size() > 24) s << " ... (" << std::dec << e.bytes.size() << " bytes)";
  return s.str();
}

bool same(const Event& a, const Event& b) {
  return a.kind == b.kind && a.bytes == b.bytes && a.ms == b.ms && a.path == b.path && a.us == b.us && a.addr == b.addr;
}

}  // namespace

::testing::AssertionResult SameTranscript(const touch::testing::Transcript& want,
                                          const touch::testing::Transcript& got) {
  std::size_t i = 0;
  while (i < want.size() && i < got.size() && same(want[i], got[i])) ++i;
  if (i == want.size() && i == got.size()) return ::testing::AssertionSuccess();
  std::ostringstream s;
  s << "transcripts differ at event " << i << " of " << want.size() << " expected, " << got.size() << " done\n";
  // Shows up to six events before the difference and three after it: a mismatch at 10 prints 4 to
  // 13. A transcript that has run out prints "(end)".
  const std::size_t from = i > 6 ? i - 6 : 0;
  for (std::size_t k = from; k < i + 4; ++k) {
    s << (k == i ? "> " : "  ") << k << ": want " << (k < want.size() ? describe(want[k]) : "(end)") << "\n"
      << (k == i ? "> " : "  ") << k << ":  got " << (k < got.size() ? describe(got[k]) : "(end)") << "\n";
  }
  return ::testing::AssertionFailure() << s.str();
}

}  // namespace panelwright::testing
