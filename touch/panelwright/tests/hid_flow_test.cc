// The HID firmware update as a whole: every call on the hidraw node and every wait, compared with
// the sequence the update is meant to follow; every feature report failing or answering short in
// turn; and what the controller received at the end.

#include <gmock/gmock.h>

#include "fixture.h"
#include "orvan_protocol.h"
#include "sim_hid.h"

namespace panelwright::testing {
namespace {

using touch::testing::Event;
using Bytes = std::vector<std::uint8_t>;

struct Part {
  std::uint8_t id;
  std::uint32_t start_kib, size_kib;
};

// The calls, answers, waits and lines of HID commands, written out from the protocol. The two start
// values that the tool and the controller agree on come from their shared header.
class HidFlow {
 public:
  touch::testing::Transcript events;
  std::string out;
  std::uint64_t us = 0;  // simulated time waited

  void add(Event::Kind kind, Bytes bytes = {}, const char* path = "") {
    events.push_back({kind, std::move(bytes), 0, path});
  }
  void get(Bytes reply) { add(Event::Kind::kGetFeature, std::move(reply)); }
  void set(Bytes sent) { add(Event::Kind::kSetFeature, std::move(sent)); }
  void sleep(unsigned ms) {
    events.push_back({Event::Kind::kSleep, {}, ms, {}});
    us += ms * 1000ull;
  }
  void sleep_us(unsigned n) {
    events.push_back({Event::Kind::kSleepUs, {}, 0, {}, n});
    us += n;
  }
  void print(const std::string& line) { out += line; }

  // The node found at /dev/hidraw0 and its descriptor's report sizes.
  void open(const Bytes& descriptor, const std::string& mappings) {
    add(Event::Kind::kOpen, {}, "/dev/hidraw0");
    add(Event::Kind::kRawInfo);
    add(Event::Kind::kReportDescriptorSize);
    add(Event::Kind::kReportDescriptor, descriptor);
    print("Mappings:\n" + mappings);
  }
  void close() { add(Event::Kind::kClose); }

  // One update from the image's load to its end; `info` empty = the information report fails.
  void update(bool bootloader, const Bytes& image, const Bytes& descriptor, const std::string& mappings,
              const Bytes& info, bool compare, const std::vector<Part>& parts, int busy, std::uint8_t status_before) {
    const unsigned interval = bootloader ? 10 : 300;
    print("fw len = " + std::to_string(image.size()) + "\n");
    open(descriptor, mappings);
    if (info.empty()) {
      get({5});
    } else {
      Bytes reply = {5};
      reply.insert(reply.end(), info.begin(), info.end());
      get(reply);
      if (compare) print("fw_ver_bin = 00000200; fw_ver_ic = 00000100\n");
    }
    get({11, status_before});
    char line[64];
    std::snprintf(line, sizeof line, "ID 0B read %02X\n", status_before);
    print(line);
    set({11, bootloader ? orvan::kHidStartBootloader : orvan::kHidStartMain});
    print("Initializing HID FW update....\n");
    for (const Part& part : parts) {
      for (int k = 0; k < busy; ++k) {
        get({11, 0xA0});
        sleep(interval);
      }
      get({11, part.id});
      const std::uint32_t chunks = part.size_kib * 1024 / 64;
      for (std::uint32_t k = 1; k <= chunks; ++k) {
        print("[new]Sending trunk " + std::to_string(k) + "/" + std::to_string(chunks) + " of " +
              std::to_string(part.size_kib) + " kb\r");
        Bytes chunk = {10};
        const auto at = image.begin() + part.start_kib * 1024 + (k - 1) * 64;
        chunk.insert(chunk.end(), at, at + 64);
        set(chunk);
        sleep_us(100);
      }
      print("\n");
    }
    get({11, 0xB1});
    print(bootloader ? "Bootloader update succeed!\n" : "Update succeed!\n");
    sleep(500);
    close();
    print("free fw data\n");
  }

  // The refused main update that hands over to the bootloader.
  void no_bootloader(const Bytes& image, const Bytes& descriptor, const std::string& mappings, const Bytes& info) {
    print("fw len = " + std::to_string(image.size()) + "\n");
    open(descriptor, mappings);
    Bytes reply = {5};
    reply.insert(reply.end(), info.begin(), info.end());
    get(reply);
    print("fw_ver_bin = 00000200; fw_ver_ic = 00000100\nID 0B read 00\n");
    get({11, 0x00});
    set({11, orvan::kHidStartMain});
    print("Initializing HID FW update....\n");
    get({11, 0xC1});
    print("Can't update Main code due to no Bootloader(0xC1)!\npolling for 0xA1, but result(0xC1) not expected!\n");
    close();
    print("free fw data\n");
  }

  // The driver rebind after a good update: the node looked up again, and the time taken.
  void rebind() {
    add(Event::Kind::kOpen, {}, "/dev/hidraw0");
    add(Event::Kind::kRawInfo);
    add(Event::Kind::kClose);
    print("It takes " + std::to_string(us / 1000) + "ms\n");
  }
};

const char* kMappings = "id: 5, size: 255\nid: 9, size: 21\nid: 10, size: 64\nid: 11, size: 1\n";

class HidFlowTest : public HidrawTest<SimHidController> {
 protected:
  HidFlowTest() {
    // A small layout: 0xA1 (1 KiB at 0), 0xA2 (1 KiB at 2 KiB), and the bootloader 0xAB (1 KiB at
    // 3 KiB); the controller runs version 0x0100, the image is 0x0200.
    sim.info.assign(255, 0);
    sim.set_entry(0, 0xA1, 0, 1);
    sim.set_entry(1, 0xA2, 2, 1);
    sim.set_entry(9, 0xAB, 3, 1);
    for (int i = 50; i < 255; ++i) sim.info[i] = static_cast<std::uint8_t>(i * 3 + 1);
    sim.info[52] = 0x01, sim.info[53] = 0x00;
    sim.main_wants = {{0xA1, 1}, {0xA2, 1}};
    sim.bootloader_wants = {{0xAB, 1}};
    sim.busy_polls = 2;
    sim.transcript = &transcript;
  }
  Bytes slice(const Bytes& image, std::uint32_t start_kib, std::uint32_t size_kib) const {
    return {image.begin() + start_kib * 1024, image.begin() + (start_kib + size_kib) * 1024};
  }
};

TEST_F(HidFlowTest, WholeUpdates) {
  const std::vector<Part> small_main = {{0xA1, 0, 1}, {0xA2, 2, 1}};
  const std::vector<Part> small_boot = {{0xAB, 3, 1}};
  const std::vector<Part> built_in_main = {{0xA1, 0, 127}, {0xA2, 129, 111}};
  const std::vector<Part> built_in_boot = {{0xAB, 240, 12}};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool info_fails;
    bool no_bootloader;
    std::vector<std::pair<bool, std::vector<Part>>> updates;  // bootloader?, partitions
    std::size_t info_len = 255;  // the information report's bytes the controller answers
  };
  const Case cases[] = {
      {"main code", {"-U"}, false, false, {{false, small_main}}},
      {"main code forced, built-in layout", {"-F", "-U"}, true, false, {{false, built_in_main}}},
      {"main code forced, the controller's layout", {"-F", "-U"}, false, false, {{false, small_main}}},
      {"bootloader", {"-B"}, false, false, {{true, small_boot}}},
      {"bootloader, built-in entry", {"-B"}, true, false, {{true, built_in_boot}}},
      {"both", {"-A"}, false, false, {{false, small_main}, {true, small_boot}}},
      {"both, bootloader first after 0xC1", {"-A"}, false, true, {{true, small_boot}, {false, small_main}}},
      // An information report shorter than 255 bytes that holds the layout and the version.
      {"main code, 200-byte information report", {"-U"}, false, false, {{false, small_main}}, 200},
      {"main code forced, 200-byte information report", {"-F", "-U"}, false, false, {{false, small_main}}, 200},
      {"both, 200-byte information report", {"-A"}, false, false, {{false, small_main}, {true, small_boot}}, 200},
  };
  const Bytes image = make_image(252 * 1024);
  const std::string path = write_file(image);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimHidController fresh;
    fresh.info = sim.info;
    fresh.info_fails = c.info_fails;
    fresh.main_wants = c.info_fails ? std::vector<SimHidController::Want>{{0xA1, 127}, {0xA2, 111}} : sim.main_wants;
    fresh.bootloader_wants = c.info_fails ? std::vector<SimHidController::Want>{{0xAB, 12}} : sim.bootloader_wants;
    fresh.busy_polls = 2;
    fresh.refuse_main_without_bootloader = c.no_bootloader;
    fresh.answer_len[5] = c.info_len;
    touch::testing::Transcript got;
    fresh.transcript = &got;
    touch::testing::SimClock case_clock(&got);
    Env case_env(port, fresh, case_clock, env.out, env.err);
    const int rebinds = port.rebinds;
    const std::size_t before = out().size();
    std::vector<std::string> args = {"-l"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(path);
    EXPECT_EQ(run_with(case_env, args), 0);

    HidFlow want;
    const Bytes info = c.info_fails ? Bytes{} : Bytes(sim.info.begin(), sim.info.begin() + c.info_len);
    std::uint8_t status_before = 0x00;
    if (c.no_bootloader) {
      want.no_bootloader(image, fresh.descriptor, kMappings, info);
      status_before = 0xC1;
    }
    for (const auto& [bootloader, parts] : c.updates) {
      const bool compare = !bootloader && !c.info_fails && c.args[0] != "-F";
      want.update(bootloader, image, fresh.descriptor, kMappings, info, compare, parts, 2, status_before);
      status_before = 0xB1;
    }
    want.rebind();
    EXPECT_TRUE(SameTranscript(want.events, got));
    EXPECT_EQ(out().substr(before), want.out);
    EXPECT_EQ(err(), "");

    // The end state: each partition received whole, in order; one rebind with the node's ids; the
    // node closed.
    std::vector<std::pair<std::uint8_t, Bytes>> received;
    for (const auto& [bootloader, parts] : c.updates)
      for (const Part& part : parts) received.push_back({part.id, slice(image, part.start_kib, part.size_kib)});
    EXPECT_EQ(fresh.received, received);
    EXPECT_EQ(port.rebinds, rebinds + 1);
    EXPECT_EQ(port.rebind_vendor, 0x4858u);
    EXPECT_EQ(port.rebind_product, 0x2A07u);
    EXPECT_EQ(fresh.open_fds, 0);
  }
}

// Without the debug log an update prints only its plain lines.
TEST_F(HidFlowTest, QuietUpdate) {
  const Bytes image = make_image(4 * 1024);
  EXPECT_EQ(run_hid({"-U", write_file(image)}), 0);
  EXPECT_EQ(out(), "fw len = 4096\nfw_ver_bin = 00000200; fw_ver_ic = 00000100\nfree fw data\nIt takes 1703ms\n");
}

// Every feature report of a good update failing, or answering one byte short, in turn. Only a
// status read may fail and be read again; every other failure ends the update without success,
// without the rebind, and with the node closed.
TEST_F(HidFlowTest, EveryFeatureReportFailing) {
  const Bytes image = make_image(4 * 1024);
  const std::string path = write_file(image);
  int main_calls = 0;  // feature reports of a whole main-code update
  for (const char* op : {"-U", "-B", "-A"}) {
    SCOPED_TRACE(op);
    // The good run, for its number of feature reports.
    SimHidController good;
    good.info = sim.info, good.main_wants = sim.main_wants, good.bootloader_wants = sim.bootloader_wants;
    Env good_env(port, good, clock, env.out, env.err);
    ASSERT_EQ(run_with(good_env, {op, path}), 0);
    const int calls = good.feature_calls;
    if (std::string(op) == "-U") main_calls = calls;
    for (bool short_answer : {false, true}) {
      for (int n = 1; n <= calls; ++n) {
        SCOPED_TRACE(std::string(short_answer ? "short " : "failing ") + std::to_string(n));
        SimHidController c;
        c.info = sim.info, c.main_wants = sim.main_wants, c.bootloader_wants = sim.bootloader_wants;
        touch::testing::Transcript got;
        c.transcript = &got;
        (short_answer ? c.short_at : c.fail_at) = n;
        Env e(port, c, clock, env.out, env.err);
        const int rebinds = port.rebinds;
        const int status = run_with(e, {op, path});
        // Which report the n-th was.
        int k = 0;
        std::uint8_t report = 0;
        bool was_read = false;
        for (const Event& event : got) {
          if (event.kind != Event::Kind::kGetFeature && event.kind != Event::Kind::kSetFeature) continue;
          if (++k == n) {
            report = event.bytes.at(0);
            was_read = event.kind == Event::Kind::kGetFeature;
            break;
          }
        }
        if (short_answer && !was_read) continue;  // a report sent cannot answer short
        ASSERT_EQ(c.open_fds, 0);
        // A status read is read again; an information report one byte short still holds every
        // field an update uses.
        if (was_read && (report == 11 || (short_answer && report == 5))) {
          // The update may still end well, but then whole.
          if (status == 0) {
            ASSERT_EQ(c.received.size(), std::string(op) == "-A" ? 3u : (std::string(op) == "-U" ? 2u : 1u));
            for (const auto& [id, data] : c.received) ASSERT_EQ(data.size(), 1024u);
            continue;
          }
        }
        ASSERT_NE(status, 0) << "report " << int(report) << (was_read ? " read" : " sent");
        // With -A a main-code update that went well asks for the rebind whatever follows.
        if (std::string(op) != "-A" || n <= main_calls) {
          ASSERT_EQ(port.rebinds, rebinds);
        }
      }
    }
  }
}

// A refused start is a failure; so is every descriptor the update cannot work with: each has its
// own line, nothing is sent, and operation 7 stops there.
TEST_F(HidFlowTest, RefusedStarts) {
  const std::string path = write_file(make_image(4 * 1024));
  // The start is the third feature report: information, status, start.
  sim.fail_at = 3;
  EXPECT_EQ(run_hid({"-l", "-U", path}), 251);
  EXPECT_THAT(out(), ::testing::HasSubstr("Initial HID FW update failed!\nfree fw data\n"));
  EXPECT_EQ(port.rebinds, 0);
  EXPECT_TRUE(sim.received.empty());
  // Operation 7 stops there.
  sim.feature_calls = 0;
  const std::size_t before = out().size();
  EXPECT_EQ(run_hid({"-A", path}), 251);
  EXPECT_THAT(out().substr(before), ::testing::EndsWith("hid_main_update no go, errorCode = -5\n"));
  EXPECT_EQ(sim.starts.size(), 0u);

  struct Case {
    const char* name;
    Bytes descriptor;  // empty: the descriptor cannot be read
    const char* line;
  };
  const Case cases[] = {
      {"no data report", {0x75, 0x08, 0x85, 0x0B, 0x95, 0x01, 0xB1, 0x02, 0xC0}, "No ID 10 in the report descriptor!\n"},
      {"data report without room",
       {0x75, 0x08, 0x85, 0x0A, 0x95, 0x00, 0xB1, 0x02, 0x85, 0x0B, 0x95, 0x01, 0xB1, 0x02, 0xC0},
       "ID 10 has no room for firmware data!\n"},
      {"no status report", {0x75, 0x08, 0x85, 0x0A, 0x95, 0x40, 0xB1, 0x02, 0xC0}, "No ID 11 in the report descriptor!\n"},
      {"status report without room",
       {0x75, 0x08, 0x85, 0x0A, 0x95, 0x40, 0xB1, 0x02, 0x85, 0x0B, 0x95, 0x00, 0xB1, 0x02, 0xC0},
       "ID 11 is 0 bytes, 1 expected!\n"},
      {"two-byte status report",
       {0x75, 0x08, 0x85, 0x0A, 0x95, 0x40, 0xB1, 0x02, 0x85, 0x0B, 0x95, 0x02, 0xB1, 0x02, 0xC0},
       "ID 11 is 2 bytes, 1 expected!\n"},
      {"unreadable descriptor", {}, "ID parsing failed, return!\n"},
  };
  sim.fail_at = 0;
  for (const Case& c : cases) {
    for (const char* op : {"-U", "-A", "-B"}) {
      SCOPED_TRACE(std::string(c.name) + " " + op);
      SimHidController fresh;
      fresh.info = sim.info, fresh.main_wants = sim.main_wants, fresh.bootloader_wants = sim.bootloader_wants;
      fresh.descriptor = c.descriptor;
      fresh.descriptor_fails = c.descriptor.empty();
      Env e(port, fresh, clock, env.out, env.err);
      const std::size_t at = out().size();
      EXPECT_EQ(run_with(e, {"-l", op, path}), 251);
      std::string tail = std::string(c.line) + "free fw data\n";
      if (std::string(op) == "-A") tail += "hid_main_update no go, errorCode = -5\n";
      EXPECT_THAT(out().substr(at), ::testing::EndsWith(tail));
      EXPECT_EQ(fresh.feature_calls, 0);
      EXPECT_EQ(fresh.open_fds, 0);
      EXPECT_EQ(port.rebinds, 0);
    }
  }
}

}  // namespace
}  // namespace panelwright::testing
