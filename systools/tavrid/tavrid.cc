// tavrid: works out which of the device identities configured in the OS image the running device
// is. It gathers the SKU number, the read-only firmware identifier (FRID) and the vital product data
// tags from firmware files, matches them against the identity table shipped with the image and
// prints the SKU, the index of the first matching entry and its firmware manifest key as
// shell-assignable lines.
//
// Plain functions on the C library: 0 means success, negative values mean failure.

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include "standard_streams/standard_streams.h"

namespace {

constexpr uint32_t kTableVersion = 4;
// Two little-endian 32-bit numbers: the version at byte 0 and the entry count at byte 4.
constexpr uint64_t kTableHeaderSize = 8;
// Five 32-bit fields of 4 bytes each, without padding. The type is 64 bits wide so that sizes
// computed from a count in the file do not wrap.
constexpr uint64_t kEntrySize = 20;

// Flag bits of an identity table entry.
constexpr uint32_t kMatchSku = 0x1;
// This flag and the next one both give meaning to the same field, custom_offset.
constexpr uint32_t kMatchCustomLabelTag = 0x2;
constexpr uint32_t kMatchCustomizationId = 0x4;
constexpr uint32_t kMatchFrid = 0x8;

constexpr size_t kPathBufferSize = 4096;

const char kSmbiosDir[] = "/sys/class/dmi/id";
const char kFdtCorebootDir[] = "/proc/device-tree/firmware/coreboot";
const char kVpdDir[] = "/sys/firmware/vpd/ro";
const char kIdentityTableDir[] = "/usr/share/tavrin-config";

// Where the firmware identifier may be found, in the order tried.
const struct {
  const char *dir;
  const char *file;
} kFridSources[] = {
    {"/sys/devices/platform/tavrin_acpi", "FRID"},
    {"/sys/devices/platform/QNF0001:00", "FRID"},
    {"/sys/devices/platform/QNFR0016:00", "FRID"},
    {"/proc/device-tree/firmware/tavrin", "readonly-firmware-version"},
};

// Messages of level 0 are printed without -v, each -v admits one level more. The value stays 0
// until the whole command line has been parsed.
int g_verbosity = 0;
// Put in front of each directory that is read. With --sysroot it points into argv, so it is not
// freed.
const char *g_sysroot = "";

// The char pointers are heap buffers owned by this struct and released by free_identity. A zeroed
// struct is the valid "nothing known" state, in which a null text means that the device lacks the
// value.
struct DeviceIdentity {
  bool has_sku;
  uint32_t sku;
  bool has_frid;
  char *frid;
  size_t frid_len;
  bool has_custom_label_tag;
  char *custom_label_tag;
  size_t custom_label_tag_len;
  bool has_customization_id;
  char *customization_id;
  size_t customization_id_len;
  char *firmware_manifest_key;
};

// The fields stand in the order they have in the file; table_entry fills them by position, so
// reordering them here would mix up the values.
struct IdentityTableEntry {
  uint32_t flags;
  uint32_t frid_offset;
  uint32_t sku;
  uint32_t custom_offset;  // customization id or custom label tag
  uint32_t firmware_manifest_key_offset;
};

// The identity table as read from disk: the whole file plus where its parts start.
struct IdentityTable {
  // Owned by the table. The strings pointer below points into this buffer and dies with it.
  unsigned char *data;  // the file, NUL appended
  size_t size;          // without the appended NUL
  uint32_t count;
  const char *strings;  // the string area
  size_t strings_size;
};

__attribute__((format(printf, 2, 3))) void log_at_level(int level, const char *format, ...) {
  if (g_verbosity < level) return;
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}

// Without a filter, SKU 7 is printed as SKU='7' and a newline. With the filter "SKU" the output is
// the bare 7 without a newline, and calls for other keys print nothing.
__attribute__((format(printf, 4, 5))) void print_key_value(FILE *stream, const char *key,
                                                           const char *filter, const char *format,
                                                           ...) {
  va_list args;
  va_start(args, format);
  if (!filter) {
    fprintf(stream, "%s='", key);
    vfprintf(stream, format, args);
    fputs("'\n", stream);
  } else if (strcmp(filter, key) == 0) {
    vfprintf(stream, format, args);
  }
  va_end(args);
}

// The help goes to stderr, which keeps stdout free for the lines a shell may evaluate.
void print_usage(const char *program) {
  fprintf(stderr,
          "Usage: %s [options...]\n"
          "\n"
          "Options:\n"
          "  -h, --help              Show this help message and exit\n"
          "  -v, --verbose           Print debug messages to stderr that can help diagnose\n"
          "                          identity probe errors\n"
          "  -f, --filter KEY        Print only the value matching KEY, no shell quoting\n"
          "  --sku-id SKU            Override the SKU number (used by factory process)\n"
          "  --custom-label-tag TAG  Override the custom label tag (used by factory process)\n"
          "  --sysroot SYSROOT       Specify an alternative root directory for testing\n",
          program);
}

// Reads the whole file <sysroot><dir>/<file> into a new buffer with a NUL appended. *length (when
// given) excludes the NUL.
int read_sysroot_file(const char *dir, const char *file, char **buffer, size_t *length) {
  char path[kPathBufferSize];
  int path_length = snprintf(path, sizeof(path), "%s%s/%s", g_sysroot, dir, file);
  // snprintf returns the length the full path would need, so a cut path is noticed here. The
  // longest path accepted has 4094 characters.
  if (path_length < 0 || static_cast<size_t>(path_length) >= sizeof(path) - 1) {
    log_at_level(0, "File path too long!\n");
    log_at_level(0, "  sysroot=%s\n", g_sysroot);
    log_at_level(0, "  dir=%s\n", dir);
    log_at_level(0, "  file=%s\n", file);
    return -1;
  }

  // Only a regular file is read, and opening never waits: a FIFO or a directory at one of these
  // paths is refused like a missing file.
  FILE *stream = nullptr;
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    } else {
      stream = fdopen(fd, "rb");
    }
    // After a successful fdopen the stream owns the descriptor and fclose closes it. If there is
    // no stream, the descriptor must be closed here, and errno is kept because close may overwrite
    // it before the message below uses it.
    if (!stream) {
      const int error = errno;
      close(fd);
      errno = error;
    }
  }
  if (!stream) {
    // Level 2, because a missing file is an ordinary outcome while probing: callers go on to
    // another source or report the lack themselves.
    log_at_level(2, "Failed to open \"%s\" for reading: %s\n", path, strerror(errno));
    return -1;
  }

  // The size is the offset of the end of the file; -1 remains when the seek fails, which the next
  // check treats like a failing ftell.
  long end = -1;
  if (fseek(stream, 0, SEEK_END) == 0) end = ftell(stream);
  if (end < 0 || fseek(stream, 0, SEEK_SET) != 0) {
    log_at_level(0, "Failed to get file size while reading \"%s\": %s\n", path, strerror(errno));
    fclose(stream);
    return -1;
  }
  size_t size = static_cast<size_t>(end);

  // The extra byte holds the NUL, and it also means that an empty file still gets a real buffer.
  char *data = static_cast<char *>(malloc(size + 1));
  if (!data) {
    log_at_level(0, "Failed to allocate %zu bytes while reading %s\n", size + 1, path);
    fclose(stream);
    return -1;
  }

  // A sysfs file may hold less than the size it reports, so ending early at EOF is fine.
  size_t got = fread(data, 1, size, stream);
  if (got != size && !feof(stream)) {
    log_at_level(0, "%s was not at EOF after reading\n", path);
    free(data);
    fclose(stream);
    return -1;
  }
  fclose(stream);

  // The NUL goes after the bytes actually read, not at the reported size. If a file reports 4096
  // bytes but yields 6, the text ends at index 6 and the length is 6. From here on the caller owns
  // the buffer and must free it.
  data[got] = '\0';
  *buffer = data;
  if (length) *length = got;
  return 0;
}

// Reads one vital product data value, without one trailing newline.
int read_vpd_value(const char *name, bool *present, char **value, size_t *length) {
  *present = false;
  *value = nullptr;
  *length = 0;
  char *data;
  size_t size;
  // The outputs were cleared above, so a failed read leaves the value marked absent with a null
  // pointer, and the same fields can be used for another attempt.
  if (read_sysroot_file(kVpdDir, name, &data, &size) < 0) return -1;
  // "abc" with a newline has size 4; the newline is overwritten with NUL and the size becomes 3.
  // The size test keeps an empty file from indexing before the buffer.
  if (size > 0 && data[size - 1] == '\n') data[--size] = '\0';
  *present = true;
  *value = data;
  *length = size;
  return 0;
}

// Values that were not found are null, which free accepts. The reset at the end makes a second
// call harmless.
void free_identity(DeviceIdentity *identity) {
  free(identity->frid);
  free(identity->custom_label_tag);
  free(identity->customization_id);
  free(identity->firmware_manifest_key);
  *identity = DeviceIdentity{};
}

// Expects "sku", a decimal number and a newline: "sku42" plus newline gives 42. The identity is
// changed only when the text is accepted, so a failure leaves the way open for the device tree.
int probe_sku_from_smbios(DeviceIdentity *identity) {
  char *data;
  size_t size;
  if (read_sysroot_file(kSmbiosDir, "product_sku", &data, &size) < 0) return -1;

  int status = -1;
  // Five bytes are the shortest usable content: the prefix, one digit and the newline.
  if (size < 5 || strncmp(data, "sku", 3) != 0) {
    log_at_level(1, "SKU file is too short\n");
  } else {
    char *end;
    long long value = strtoll(data + 3, &end, 10);
    // strtoll stops at the first character that is not part of the number. For "sku12a" that is
    // the "a", not the newline, so the file is refused.
    if (*end != '\n') {
      log_at_level(1, "Extra data at end of SKU file \"%s\"\n", end);
    } else {
      identity->has_sku = true;
      identity->sku = static_cast<uint32_t>(value);
      log_at_level(1, "Read SKU=%u (from %s)\n", identity->sku, "SMBIOS");
      status = 0;
    }
  }
  free(data);
  return status;
}

// Here the SKU is a raw 4-byte number with the highest byte first, as device tree cells are
// stored. The bytes 00 00 01 02 give 258.
int probe_sku_from_fdt(DeviceIdentity *identity) {
  char *data;
  size_t size;
  if (read_sysroot_file(kFdtCorebootDir, "sku-id", &data, &size) < 0) return -1;

  int status = -1;
  // The exact size is checked first because the code below reads bytes 0 to 3.
  if (size != 4) {
    log_at_level(1, "FDT SKU file should always be 4 bytes\n");
  } else {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data);
    identity->has_sku = true;
    identity->sku = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                    static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    log_at_level(1, "Read SKU=%u (from %s)\n", identity->sku, "FDT");
    status = 0;
  }
  free(data);
  return status;
}

// The device tree is asked only if SMBIOS gave no usable number. When both fail, has_sku stays
// false, and each entry that requires a SKU counts a mismatch.
void probe_sku(DeviceIdentity *identity) {
  if (probe_sku_from_smbios(identity) == 0) return;
  if (probe_sku_from_fdt(identity) == 0) return;
  log_at_level(1, "System has no SKU ID (this is normal on some models, especially older ones)\n");
}

// The first source that can be read wins, even if its content is empty; later ones are then not
// tried.
void probe_frid(DeviceIdentity *identity) {
  for (const auto &source : kFridSources) {
    char *data;
    size_t size;
    if (read_sysroot_file(source.dir, source.file, &data, &size) < 0) continue;
    // Only the board part before the first dot identifies the device.
    char *dot = static_cast<char *>(memchr(data, '.', size));
    if (dot) {
      *dot = '\0';
      // "Foo.1.2" is cut to "Foo" with length 3. Text without a dot is kept whole.
      size = static_cast<size_t>(dot - data);
    }
    identity->has_frid = true;
    // The buffer passes to the identity without a copy, so it must not be freed here.
    identity->frid = data;
    identity->frid_len = size;
    log_at_level(1, "Read FRID \"%s\"\n", data);
    return;
  }
  log_at_level(1, "Device has no FRID\n");
}

void probe_vpd(DeviceIdentity *identity) {
  if (read_vpd_value("customization_id", &identity->has_customization_id,
                     &identity->customization_id, &identity->customization_id_len) == 0) {
    log_at_level(1, "Read customization_id=\"%s\" (from VPD)\n", identity->customization_id);
  } else {
    log_at_level(1,
                 "Device has no customization_id (this is to be expected on models released in "
                 "2018 and later)\n");
  }

  // Both names fill the same fields. whitelabel_tag is read only when custom_label_tag cannot be
  // read; an empty custom_label_tag file counts as read and ends the search.
  if (read_vpd_value("custom_label_tag", &identity->has_custom_label_tag,
                     &identity->custom_label_tag, &identity->custom_label_tag_len) == 0 ||
      read_vpd_value("whitelabel_tag", &identity->has_custom_label_tag,
                     &identity->custom_label_tag, &identity->custom_label_tag_len) == 0) {
    log_at_level(1, "Read custom_label_tag=\"%s\" (from VPD)\n", identity->custom_label_tag);
  } else {
    log_at_level(1,
                 "Device has no custom_label_tag (this is to be expected, except of custom label "
                 "devices)\n");
  }
}

// Puts the number together byte by byte, so neither the byte order of the machine nor the
// alignment of the pointer matters. The bytes 04 00 00 00 give 4.
uint32_t read_le32(const unsigned char *bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The index must be below table->count, for which read_identity_table has checked the file size.
// Entry 2 starts at byte 8 + 20 * 2 = 48.
IdentityTableEntry table_entry(const IdentityTable *table, size_t index) {
  const unsigned char *bytes = table->data + kTableHeaderSize + kEntrySize * index;
  return IdentityTableEntry{read_le32(bytes), read_le32(bytes + 4), read_le32(bytes + 8),
                            read_le32(bytes + 12), read_le32(bytes + 16)};
}

// A text of the string area is usable when it starts inside the area and ends with a NUL there.
bool is_valid_string_offset(const IdentityTable *table, uint32_t offset) {
  // The range test comes first: it keeps the subtraction from wrapping and the search inside the
  // area. An empty string area has no valid offset at all.
  return offset < table->strings_size &&
         memchr(table->strings + offset, '\0', table->strings_size - offset) != nullptr;
}

// Checks every string offset an entry may use, so that no lookup can leave the string area.
int check_string_offsets(const IdentityTable *table) {
  for (size_t i = 0; i < table->count; i++) {
    IdentityTableEntry entry = table_entry(table, i);
    // The manifest key is checked whatever the flags are, because a matching entry has its key
    // copied. The other offsets are checked only when a flag makes count_mismatches read them.
    bool valid = is_valid_string_offset(table, entry.firmware_manifest_key_offset);
    if (entry.flags & kMatchFrid) valid = valid && is_valid_string_offset(table, entry.frid_offset);
    if (entry.flags & (kMatchCustomLabelTag | kMatchCustomizationId))
      valid = valid && is_valid_string_offset(table, entry.custom_offset);
    if (!valid) {
      log_at_level(0, "Identity table corrupted (string offset out of range in identity %zu)\n", i);
      return -1;
    }
  }
  return 0;
}

void free_identity_table(IdentityTable *table) {
  free(table->data);
  *table = IdentityTable{};
}

// On success the caller must release the table with free_identity_table. On failure the table is
// left empty and owns nothing.
int read_identity_table(IdentityTable *table) {
  *table = IdentityTable{};
  char *data;
  size_t size;
  if (read_sysroot_file(kIdentityTableDir, "identity.bin", &data, &size) < 0) {
    log_at_level(0, "Failed to read omnimage device identity table\n");
    return -1;
  }
  table->data = reinterpret_cast<unsigned char *>(data);
  table->size = size;

  if (size <= 7) {
    log_at_level(0, "Identity table corrupted (too small?)\n");
    free_identity_table(table);
    return -1;
  }
  // The version is compared before anything else is interpreted, since the entry layout used here
  // belongs to this one version.
  uint32_t version = read_le32(table->data);
  if (version != kTableVersion) {
    log_at_level(0, "Incorrect table version: expected %u, got %u\n", kTableVersion, version);
    free_identity_table(table);
    return -1;
  }
  table->count = read_le32(table->data + 4);
  // Computed in 64 bits: the largest count, 4294967295, gives 85899345908 instead of wrapping to a
  // small number that would pass the size check.
  uint64_t strings_start = kTableHeaderSize + kEntrySize * table->count;
  if (size < strings_start) {
    log_at_level(0, "Table file is too small to contain all entries\n");
    free_identity_table(table);
    return -1;
  }
  table->strings = data + strings_start;
  table->strings_size = size - strings_start;
  // Needs strings and strings_size, so it runs after they are set. The later lookups add offsets
  // to strings without further checks and rely on this result.
  if (check_string_offsets(table) < 0) {
    free_identity_table(table);
    return -1;
  }
  return 0;
}

// ASCII case-insensitive equality of two texts.
bool equal_ignoring_case(const char *a, const char *b) {
  for (;; a++, b++) {
    unsigned char ca = static_cast<unsigned char>(*a);
    unsigned char cb = static_cast<unsigned char>(*b);
    // Only A to Z are folded, by hand, so the locale has no influence and other bytes must be
    // equal as they are.
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
    if (ca != cb) return false;
    // Reached only when both characters are equal, so both texts end here. "abc" against "abcd"
    // has already failed by comparing NUL with "d".
    if (ca == '\0') return true;
  }
}

// Returns 0 for a match and -1 for a mismatch. A null device_value means that the device lacks the
// value.
int compare_identity_string(const char *device_value, const char *expected, const char *name) {
  log_at_level(1, "  Requires %s == \"%s\" ", name, expected);
  if (device_value) {
    if (equal_ignoring_case(device_value, expected)) {
      log_at_level(1, "(matches!)\n");
      return 0;
    }
    log_at_level(1, "(\"%s\" does not match)\n", device_value);
    return -1;
  }
  // An empty expected text therefore means "no value": it is met by a device without the value as
  // well as by one whose value is empty.
  if (expected[0] == '\0') {
    log_at_level(1, "(matches!)\n");
    return 0;
  }
  log_at_level(1, "(mismatch, device has no %s)\n", name);
  return -1;
}

// Counts how many of the entry's requirements the device fails; -1 when the entry cannot apply.
int count_mismatches(const DeviceIdentity *identity, const IdentityTable *table,
                     const IdentityTableEntry *entry) {
  // All requirements are compared instead of stopping at the first failure, so that the verbose
  // log shows each one that the device misses.
  int mismatches = 0;
  if (entry->flags & kMatchFrid) {
    if (compare_identity_string(identity->frid, table->strings + entry->frid_offset, "FRID") < 0)
      mismatches++;
  }
  if (entry->flags & kMatchSku) {
    log_at_level(1, "  Requires SKU ID == %u ", entry->sku);
    if (!identity->has_sku) {
      log_at_level(1, "(mismatch, as this device has no SKU)\n");
      mismatches++;
    } else if (identity->sku == entry->sku) {
      log_at_level(1, "(matches!)\n");
    } else {
      log_at_level(1, "(%u does not match)\n", identity->sku);
      mismatches++;
    }
  }
  if (entry->flags & kMatchCustomizationId) {
    if (compare_identity_string(identity->customization_id, table->strings + entry->custom_offset,
                                "customization_id") < 0)
      mismatches++;
  }
  // A device with a non-empty custom label tag may not fall back to an entry that ignores the tag,
  // even if all else fits. An empty tag does not exclude such entries. The caller accepts only 0,
  // so -1 rejects the entry just as a positive count does.
  if (identity->has_custom_label_tag && identity->custom_label_tag_len > 0 &&
      !(entry->flags & kMatchCustomLabelTag)) {
    log_at_level(1, "mismatch, as the config has no custom-label-tag, but this device does\n");
    return -1;
  }
  if (entry->flags & kMatchCustomLabelTag) {
    if (compare_identity_string(identity->custom_label_tag, table->strings + entry->custom_offset,
                                "custom_label_tag") < 0)
      mismatches++;
  }
  return mismatches;
}

// Returns the index of the first matching entry and takes a copy of its manifest key, or -1.
int match_identity_table(DeviceIdentity *identity, const IdentityTable *table) {
  log_at_level(1, "There are %u possible identities\n", table->count);
  // Table order decides: with several fitting entries the lowest index is taken, and that index is
  // what gets printed as CONFIG_INDEX.
  for (size_t i = 0; i < table->count; i++) {
    log_at_level(1, "\nIdentity %zu:\n", i);
    IdentityTableEntry entry = table_entry(table, i);
    if (count_mismatches(identity, table, &entry) == 0) {
      log_at_level(1, "Identity %zu is a match!\n", i);
      // A copy is needed because the table is freed before the key is printed; free_identity
      // releases it. If the copy fails, the search ends with -1 instead of moving on to a later
      // entry.
      identity->firmware_manifest_key = strdup(table->strings + entry.firmware_manifest_key_offset);
      if (!identity->firmware_manifest_key) {
        log_at_level(0, "Failed to allocate the firmware manifest key\n");
        return -1;
      }
      return static_cast<int>(i);
    }
    log_at_level(1, "Identity %zu is incompatible.\n", i);
  }
  return -1;
}

void print_no_match_message() {
  log_at_level(0,
               "No defined device identities matched this device.\n"
               "This is likely one of the following problems:\n"
               "- You are running an OS image for the wrong board on this device\n"
               "- Your device is not correctly provisioned (i.e., QBD or VPD unprovisioned)\n"
               "- model.yaml or Quarrow has not been set up for your correctly provisioned device\n"
               "\n"
               "Hint: you can always run \"tavrid -v\" for a full explanation.\n");
}

// Base 0 lets the prefix choose the notation: "10" is 10, "0x10" is 16 and "010" is 8. The result
// is stored only if the whole text was used.
int parse_sku_id(const char *text, uint32_t *sku) {
  // strtoull would return 0 for an empty text with end on the NUL, which the check below would
  // take for success.
  if (text[0] == '\0') return -1;
  char *end;
  unsigned long long value = strtoull(text, &end, 0);
  if (*end != '\0') return -1;
  *sku = static_cast<uint32_t>(value);
  return 0;
}

// The command-line word in which getopt_long just found an error. A short option inside a group
// ("-xv") leaves optind on its own word; every other option moves optind past it.
const char *failed_option_word(int argc, char **argv, int optind_before) {
  // With "-xv", getopt_long fails on "x" while "v" is still to come, so optind has not moved and
  // still points at the word.
  if (optind == optind_before) return argv[optind];
  const char *previous = argv[optind - 1];
  // With "--bogus" as the first word, optind goes from 1 to 2 and the word before it is the
  // culprit. With "foo -xv", optind also becomes 2, but the word before it is "foo", so the line
  // below returns "-xv".
  if ((previous[0] == '-' && previous[1] != '\0') || optind >= argc) return previous;
  return argv[optind];  // getopt_long skipped positional words to reach a grouped option
}

// filter points into argv. custom_label_tag_override is a heap copy that run either frees or hands
// to the identity.
struct Options {
  const char *filter = nullptr;
  bool has_sku_override = false;
  uint32_t sku_override = 0;
  char *custom_label_tag_override = nullptr;
};

// Numbering from 256 keeps these values clear of the character codes that getopt_long returns for
// the short options.
enum LongOnlyOption { kOptSkuId = 256, kOptCustomLabelTag, kOptSysroot };

// Parses the command line. Returns 0 to go on, 1 when the help text was asked for and printed, and
// -1 on a command-line error (reported, with the help text).
int parse_options(int argc, char **argv, Options *options) {
  static const struct option long_options[] = {
      {"help", no_argument, nullptr, 'h'},
      {"verbose", no_argument, nullptr, 'v'},
      {"filter", required_argument, nullptr, 'f'},
      {"sku-id", required_argument, nullptr, kOptSkuId},
      {"custom-label-tag", required_argument, nullptr, kOptCustomLabelTag},
      {"sysroot", required_argument, nullptr, kOptSysroot},
      {nullptr, 0, nullptr, 0},
  };
  // Only noted here and acted on after the loop, so "-h --bogus" is still reported as an error.
  bool help = false;
  int verbose = 0;
  for (;;) {
    // Saved before each call because failed_option_word tells the cases apart by whether optind
    // moved.
    int optind_before = optind;
    // The leading colon silences getopt_long's own messages and makes a missing argument come back
    // as ":". The default case below prints the message instead.
    int option = getopt_long(argc, argv, ":hvf:", long_options, nullptr);
    if (option == -1) {
      g_verbosity = verbose;
      break;
    }
    switch (option) {
      case 'h':
        help = true;
        break;
      case 'v':
        verbose++;
        break;
      case 'f':
        options->filter = optarg;
        break;
      case kOptSkuId:
        if (parse_sku_id(optarg, &options->sku_override) < 0) {
          fprintf(stderr, "Invalid argument for --sku-id: %s\n", optarg);
          print_usage(argv[0]);
          return -1;
        }
        options->has_sku_override = true;
        break;
      case kOptCustomLabelTag:
        // When the option is repeated the last one counts, and the earlier copy is released first.
        free(options->custom_label_tag_override);
        options->custom_label_tag_override = strdup(optarg);
        if (!options->custom_label_tag_override) {
          fprintf(stderr, "Failed to allocate the custom label tag\n");
          return -1;
        }
        break;
      case kOptSysroot:
        g_sysroot = optarg;
        break;
      default:  // '?' (unknown option) or ':' (missing argument)
        fprintf(stderr, "Unknown argument: %s\n", failed_option_word(argc, argv, optind_before));
        print_usage(argv[0]);
        return -1;
    }
  }
  // getopt_long moves positional words behind the options, so whatever remains here is an argument
  // the tool does not take.
  if (optind < argc) {
    fprintf(stderr, "Unknown argument: %s\n", argv[optind]);
    print_usage(argv[0]);
    return -1;
  }
  if (help) {
    print_usage(argv[0]);
    return 1;
  }
  return 0;
}

int run(int argc, char **argv) {
  Options options;
  int parsed = parse_options(argc, argv, &options);
  // Help ends with exit status 0 and a command-line error with 1. The override may already have
  // been copied in both cases, so it is freed here.
  if (parsed != 0) {
    free(options.custom_label_tag_override);
    return parsed > 0 ? 0 : 1;
  }

  DeviceIdentity identity{};
  probe_sku(&identity);
  probe_frid(&identity);
  probe_vpd(&identity);

  // Tested before the overrides are applied, so only values read from the device can conflict.
  // Nothing is written to stdout in this case.
  if (identity.has_customization_id && identity.has_custom_label_tag) {
    log_at_level(0, "Device has both a customization_id and a custom_label_tag. VPD invalid?\n");
    free_identity(&identity);
    free(options.custom_label_tag_override);
    return 1;
  }

  if (options.has_sku_override) {
    identity.has_sku = true;
    identity.sku = options.sku_override;
  }
  if (options.custom_label_tag_override) {
    // The probed tag is released before its pointer is replaced. The override then belongs to the
    // identity, and clearing the option leaves free_identity as the only place that frees it.
    free(identity.custom_label_tag);
    identity.has_custom_label_tag = true;
    identity.custom_label_tag = options.custom_label_tag_override;
    identity.custom_label_tag_len = strlen(options.custom_label_tag_override);
    options.custom_label_tag_override = nullptr;
  }

  // Stays -1 both when the table cannot be read and when no entry fits. The lines are printed
  // either way, with CONFIG_INDEX as "unknown" and an empty manifest key.
  int config_index = -1;
  IdentityTable table;
  if (read_identity_table(&table) == 0) {
    config_index = match_identity_table(&identity, &table);
    if (config_index < 0) print_no_match_message();
    free_identity_table(&table);
  }

  if (identity.has_sku)
    print_key_value(stdout, "SKU", options.filter, "%u", identity.sku);
  else
    print_key_value(stdout, "SKU", options.filter, "%s", "none");
  if (config_index >= 0)
    print_key_value(stdout, "CONFIG_INDEX", options.filter, "%d", config_index);
  else
    print_key_value(stdout, "CONFIG_INDEX", options.filter, "%s", "unknown");
  print_key_value(stdout, "FIRMWARE_MANIFEST_KEY", options.filter, "%s",
                  identity.firmware_manifest_key ? identity.firmware_manifest_key : "");
  // Must follow the output above, which still reads the manifest key from the identity.
  free_identity(&identity);

  // The lines are the answer: lines that never left the process (a full disk, a reader gone, a
  // closed standard output) are a failure, whatever matched.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    log_at_level(0, "Failed to write the identity: %s\n", strerror(errno));
    return 1;
  }
  // Status 0 needs both a matching entry and output that was written; a caller can rely on it
  // without parsing "unknown".
  return config_index >= 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  standard_streams::keep_standard_streams();
  return run(argc, argv);
}
