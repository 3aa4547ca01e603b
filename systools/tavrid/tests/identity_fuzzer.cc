// Fuzzes tavrid's readers of outside bytes: the SKU, FRID and vital-product-data files and the
// identity table, read from a private sysroot, then the table match. The program's functions are
// private to its one source, so this target compiles that source in (its main renamed).
//
// Input: one byte of switches (bit i: file i exists, bit 7: verbose logging), then for each of the
// files product_sku, sku-id, FRID, customization_id and custom_label_tag one length byte and that many
// bytes, then the identity table (the rest). Properties beyond "no crash":
// - each value is its file's content as the reader's rules make it (SKU from "sku<N>\n" or four
//   big-endian bytes, FRID cut at its first ".", one trailing newline off a VPD value);
// - a table that is read has its entries inside the file; the match is -1 or the index of an entry,
//   and the manifest key taken is the text at that entry's offset; a refused table is refused with
//   one of its messages.
#define main tavrid_main
#include "../tavrid.cc"
#undef main

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support/fuzz_check.h"
#include "test_support/fuzz_seeds.h"

namespace {

struct FileSpot {
  const char* dir;
  const char* name;
};

const FileSpot kFiles[] = {
    {kSmbiosDir, "product_sku"},     {kFdtCorebootDir, "sku-id"},          {kFridSources[0].dir, "FRID"},
    {kVpdDir, "customization_id"}, {kVpdDir, "custom_label_tag"},        {kIdentityTableDir, "identity.bin"},
};

std::string g_root;

using test_support::check;

void write_file(const std::string& path, const std::string& content) {
  FILE* file = fopen(path.c_str(), "wb");
  check(file != nullptr, "the sysroot is writable");
  fwrite(content.data(), 1, content.size(), file);
  fclose(file);
}

std::string path_of(const FileSpot& spot) { return g_root + spot.dir + "/" + spot.name; }

std::string le32(uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

std::string seed(uint8_t switches, const std::vector<std::string>& values, const std::string& table) {
  std::string out(1, static_cast<char>(switches));
  for (const std::string& v : values) out += static_cast<char>(v.size()) + v;
  return out + table;
}

// A table of the given entries (flags, FRID, SKU, custom, key offsets) over the given strings.
std::string table(const std::vector<std::vector<uint32_t>>& entries, const std::string& strings) {
  std::string out = le32(4) + le32(static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    for (uint32_t field : e) out += le32(field);
  }
  return out + strings;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // In memory where there is a tmpfs: every input writes the files afresh.
  char in_memory[] = "/dev/shm/tavrid_fuzz.XXXXXX";
  char on_disk[] = "/tmp/tavrid_fuzz.XXXXXX";
  const char* root = mkdtemp(in_memory);
  if (root == nullptr) root = mkdtemp(on_disk);
  check(root != nullptr, "a sysroot can be made");
  g_root = root;
  atexit([] { (void)system(("rm -rf '" + g_root + "'").c_str()); });
  for (const FileSpot& spot : kFiles) {
    const std::string dir = g_root + spot.dir;
    check(system(("mkdir -p '" + dir + "'").c_str()) == 0, "the sysroot's directories can be made");
  }
  // Strings: "" at 0, "board" at 1, "ACME" at 7, "key-a" at 12, "key-b" at 18.
  const std::string strings("\0board\0ACME\0key-a\0key-b\0", 24);
  const std::string two = table({{0x8 | 0x1, 1, 42, 0, 12}, {0x2, 0, 0, 7, 18}}, strings);
  test_support::WriteFuzzSeeds(
      *argc, *argv,
      {seed(0x3F, {"sku42\n", std::string("\0\0\1\2", 4), "BOARD.1234", "", "acme\n"}, two),
       seed(0x26, {"", std::string("\0\0\0\x2a", 4), "board", "", ""}, two),
       seed(0x20, {"", "", "", "", ""}, table({}, "")),
       seed(0xA5, {"sku7", "", "x.y", "id\n", ""}, table({{0xF, 0, 7, 0, 0}}, std::string(1, '\0')))});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t switches = data[0];
  size_t at = 1;
  std::string contents[6];
  for (int i = 0; i < 5; ++i) {
    const size_t length = at < size ? data[at] : 0;
    ++at;
    const size_t take = std::min(length, size > at ? size - at : 0);
    contents[i].assign(reinterpret_cast<const char*>(data) + std::min(at, size), take);
    at += take;
  }
  if (at < size) contents[5].assign(reinterpret_cast<const char*>(data) + at, size - at);
  for (int i = 0; i < 6; ++i) {
    if (switches & (1u << i)) {
      write_file(path_of(kFiles[i]), contents[i]);
    } else {
      unlink(path_of(kFiles[i]).c_str());
    }
  }
  const auto exists = [&](int i) { return (switches & (1u << i)) != 0; };

  g_sysroot = g_root.c_str();
  g_verbosity = (switches & 0x80) ? 2 : 0;
  char* log = nullptr;
  size_t log_size = 0;
  FILE* const saved_stderr = stderr;
  stderr = open_memstream(&log, &log_size);

  DeviceIdentity identity{};
  probe_sku(&identity);
  probe_frid(&identity);
  probe_vpd(&identity);
  IdentityTable identity_table{};
  const bool table_read = read_identity_table(&identity_table) == 0;
  int index = -1;
  uint32_t count = 0;
  std::string expected_key;
  if (table_read) {
    count = identity_table.count;
    check(8 + uint64_t{20} * count <= contents[5].size(), "the entries lie inside the table");
    index = match_identity_table(&identity, &identity_table);
    check(index >= -1 && index < static_cast<int64_t>(count), "the match is an entry of the table");
    if (index >= 0) {
      const uint32_t key = table_entry(&identity_table, static_cast<size_t>(index)).firmware_manifest_key_offset;
      expected_key = identity_table.strings + key;
    }
    free_identity_table(&identity_table);
  }

  fclose(stderr);
  stderr = saved_stderr;
  const std::string logged(log, log_size);
  free(log);

  if (!table_read) {
    const bool named = logged.find("Failed to read omnimage device identity table\n") != std::string::npos ||
                       logged.find("Identity table corrupted (") != std::string::npos ||
                       logged.find("Incorrect table version: expected 4, got ") != std::string::npos ||
                       logged.find("Table file is too small to contain all entries\n") != std::string::npos;
    check(named, "a refused table is refused with its message");
  } else if (index >= 0) {
    check(identity.firmware_manifest_key != nullptr && expected_key == identity.firmware_manifest_key,
          "the manifest key is the matching entry's text");
  } else {
    check(identity.firmware_manifest_key == nullptr, "no match takes no manifest key");
  }

  // The values as the readers' rules make them from the files.
  const std::string& smbios = contents[0];
  const bool smbios_sku = exists(0) && smbios.size() >= 5 && smbios.compare(0, 3, "sku") == 0 &&
                          [&] {
                            char* end;
                            strtoll(smbios.c_str() + 3, &end, 10);
                            return *end == '\n';
                          }();
  const bool fdt_sku = !smbios_sku && exists(1) && contents[1].size() == 4;
  check(identity.has_sku == (smbios_sku || fdt_sku), "the SKU is known when a file gives it");
  if (fdt_sku) {
    const auto* b = reinterpret_cast<const unsigned char*>(contents[1].data());
    check(identity.sku == (uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]),
          "the device-tree SKU is big-endian");
  }
  check(identity.has_frid == exists(2), "the FRID is read when its file is there");
  if (exists(2)) {
    const std::string frid = contents[2].substr(0, contents[2].find('.'));
    check(identity.frid_len == frid.size() && std::string(identity.frid, identity.frid_len) == frid &&
              identity.frid[identity.frid_len] == '\0',
          "the FRID is its file cut at the first dot");
  }
  const auto vpd_value = [](const std::string& content) {
    return !content.empty() && content.back() == '\n' ? content.substr(0, content.size() - 1) : content;
  };
  check(identity.has_customization_id == exists(3), "the customization id is read when there");
  if (exists(3)) {
    check(std::string(identity.customization_id, identity.customization_id_len) == vpd_value(contents[3]),
          "a VPD value loses one trailing newline");
  }
  check(identity.has_custom_label_tag == exists(4), "the custom label tag is read when there");
  if (exists(4)) {
    check(std::string(identity.custom_label_tag, identity.custom_label_tag_len) == vpd_value(contents[4]),
          "a VPD value loses one trailing newline");
  }
  free_identity(&identity);
  return 0;
}
