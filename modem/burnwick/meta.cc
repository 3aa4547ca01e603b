/*
 * Turns the lines of meta.json into two fixed tables of records, using a stack of open brackets
 * instead of a JSON tree. parse_line hands a line with a quoted key to key_line and a line without
 * quotes to bracket_line; both push and pop levels, and store joins the level names into a dotted
 * path that picks the field to fill. The tables, the stack and the taken flags are shared by the
 * module, so meta_parse must run before a lookup and wipes the records of the previous container.
 * After a good parse the container stays open until meta_close.
 */
#include "meta.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "error.h"
#include "fls3.h"
#include "log.h"

namespace {

constexpr int kStackSize = 10;
constexpr std::size_t kLineSize = 4097;  // 4095 characters, a line feed and the NUL
constexpr std::size_t kTextMax = kMetaTextSize - 1;

enum LevelKind { kClosed = 0, kObject = 1, kArray = 2, kArrayMember = 3 };

// One open bracket. The members count belongs to the slot rather than to the bracket: pop leaves
// it alone, so that the next member of the same array can count on from it.
struct ParseLevel {
  char name[kMetaTextSize];
  std::uint32_t members;
  int kind;
};

BootFile g_boot[kMetaBootFiles];
DownloadFile g_download[kMetaDownloadFiles];
bool g_taken[kMetaDownloadFiles];
ParseLevel g_stack[kStackSize];
int g_depth = 0;

// The order matters: store treats keys up to kBootSize as boot keys and those from kRegionName on
// as region keys, so a new key has to go inside its own group.
enum class Key {
  kBootName,
  kBootType,
  kBootSize,
  kOrigFileName,
  kSecPack,
  kOrigFileType,
  kRegionName,
  kRegionAddr,
  kRegionUsedLength,
};

struct StoredKey {
  const char* path;
  Key key;
};

constexpr StoredKey kStoredKeys[] = {
    {"brevant_fls.boot_files.[].name", Key::kBootName},
    {"brevant_fls.boot_files.[].type", Key::kBootType},
    {"brevant_fls.boot_files.[].size", Key::kBootSize},
    {"brevant_fls.download_files.[].orig_file_name", Key::kOrigFileName},
    {"brevant_fls.download_files.[].sec_pack", Key::kSecPack},
    {"brevant_fls.download_files.[].orig_file_type", Key::kOrigFileType},
    {"brevant_fls.download_files.[].region.[].name", Key::kRegionName},
    {"brevant_fls.download_files.[].region.[].addr", Key::kRegionAddr},
    {"brevant_fls.download_files.[].region.[].used_length", Key::kRegionUsedLength},
};

void copy_text(char* dst, const char* src, std::size_t len) {
  std::memcpy(dst, src, len);
  dst[len] = '\0';
}

int push(const char* name, int kind) {
  if (g_depth == kStackSize) {
    error_set("META: Max nesting depth exceeded.");
    return 1;
  }
  ParseLevel& level = g_stack[g_depth];
  std::snprintf(level.name, sizeof level.name, "%s", name);
  level.kind = kind;
  // The count goes up on entry, so the index of the current member is members - 1: the second
  // brace opened in an array raises it from 1 to 2 and gives index 1.
  if (kind == kArrayMember) ++level.members;
  ++g_depth;
  return 0;
}

int pop() {
  if (g_depth == 0) {
    error_set("META: Unbalanced closing bracket.");
    return 1;
  }
  --g_depth;
  g_stack[g_depth].kind = kClosed;
  std::snprintf(g_stack[g_depth].name, sizeof g_stack[g_depth].name, "void");
  return 0;
}

// The characters between the first two double quotes of the value (up to its end when the
// second quote is missing).
void value_text(const char* value, char* out) {
  // The caller has already found a quote in value, so open is not null. The value has at most 127
  // characters, so the text fits a buffer of kMetaTextSize.
  const char* open = std::strchr(value, '"');
  const char* close = std::strchr(open + 1, '"');
  std::size_t len = close != nullptr ? static_cast<std::size_t>(close - open - 1) : std::strlen(open + 1);
  copy_text(out, open + 1, len);
}

// Reads both "0x1F" and "31" as 31. A prefix that is not at the very start, as in "10x5", gives 0,
// and so does text that does not begin with a digit or a number beyond 32 bits. Digits followed by
// other characters count up to the first of those.
std::uint32_t value_number(const char* text) {
  int base = 10;
  const char* digits = text;
  if (std::strstr(text, "0x") != nullptr || std::strstr(text, "0X") != nullptr) {
    const char* prefix = std::strstr(text, "0x") != nullptr ? "0x" : "0X";
    if (std::strncmp(text, prefix, 2) != 0) return 0;
    base = 16;
    digits = text + 2;
  }
  std::uint32_t number = 0;
  const auto result = std::from_chars(digits, digits + std::strlen(digits), number, base);
  return result.ec == std::errc() ? number : 0;
}

int limit_failure(const char* message) {
  error_set("%s", message);
  return 1;
}

int store(const char* key, const char* value) {
  std::string path;
  int indices[kStackSize];
  int index_count = 0;
  // Level 0 is the file's outermost brace and is left out of the path. For the third region of the
  // first download file the path is "brevant_fls.download_files.[].region.[]." plus the key, and
  // indices holds 0 and 2.
  for (int level = 1; level < g_depth; ++level) {
    path += g_stack[level].name;
    path += '.';
    if (g_stack[level].kind == kArrayMember) indices[index_count++] = static_cast<int>(g_stack[level].members) - 1;
  }
  path += key;
  const StoredKey* stored = nullptr;
  for (const StoredKey& candidate : kStoredKeys) {
    if (path == candidate.path) stored = &candidate;
  }
  if (stored == nullptr) return 0;

  char text[kMetaTextSize];
  value_text(value, text);
  const bool is_region = stored->key >= Key::kRegionName;
  const bool is_boot = stored->key <= Key::kBootSize;
  // A level named "[]" that is not an array member gives no index; such a key is not ours.
  if (index_count < (is_region ? 2 : 1)) return 0;
  const int file = indices[0];
  if (is_boot && (file < 0 || file >= kMetaBootFiles)) return limit_failure("META: Max number of boot files exceeded.");
  if (!is_boot && (file < 0 || file >= kMetaDownloadFiles)) {
    return limit_failure("META: Max number of download files exceeded.");
  }
  const int region = is_region ? indices[1] : 0;
  if (is_region && (region < 0 || region >= kMetaRegions)) {
    return limit_failure("META: Max number of download regions exceeded.");
  }

  BootFile& boot = g_boot[is_boot ? file : 0];
  DownloadFile& download = g_download[is_boot ? 0 : file];
  Region& reg = download.region[region];
  char* text_field = nullptr;
  std::uint32_t* number_field = nullptr;
  switch (stored->key) {
    case Key::kBootName: text_field = boot.name; break;
    case Key::kBootType: text_field = boot.type; break;
    case Key::kBootSize: number_field = &boot.size; break;
    case Key::kOrigFileName: text_field = download.orig_file_name; break;
    case Key::kSecPack: text_field = download.sec_pack; break;
    case Key::kOrigFileType: text_field = download.orig_file_type; break;
    case Key::kRegionName: text_field = reg.name; break;
    case Key::kRegionAddr: number_field = &reg.addr; break;
    case Key::kRegionUsedLength: number_field = &reg.used_length; break;
  }
  // The stored value is logged under its path with the indices filled in.
  std::string shown = stored->path;
  // For file 1 and region 2 the first insert turns [] into [1], so the second search, started at
  // the same place, passes it by and finds the region's [] to make [2].
  const std::size_t first = shown.find("[]");
  shown.insert(first + 1, std::to_string(file));
  if (is_region) shown.insert(shown.find("[]", first) + 1, std::to_string(region));
  if (text_field != nullptr) {
    std::snprintf(text_field, kMetaTextSize, "%s", text);
    LOG(LOG_META_SAVE, "%s = %s\n", shown.c_str(), text);
  } else {
    *number_field = value_number(text);
    LOG(LOG_META_SAVE, "%s = 0x%08X\n", shown.c_str(), *number_field);
  }
  return 0;
}

int key_line(const char* first_quote, const char* second_quote) {
  const std::size_t key_len = static_cast<std::size_t>(second_quote - first_quote - 1);
  if (key_len > kTextMax) return limit_failure("META: Key too long.");
  char key[kMetaTextSize];
  copy_text(key, first_quote + 1, key_len);

  char value[kMetaTextSize] = "";
  const char* colon = std::strchr(second_quote + 1, ':');
  const char* line_feed = colon != nullptr ? std::strchr(colon + 1, '\n') : nullptr;
  if (line_feed != nullptr) {
    const std::size_t value_len = static_cast<std::size_t>(line_feed - colon - 1);
    if (value_len > kTextMax) return limit_failure("META: Value too long.");
    copy_text(value, colon + 1, value_len);
  }

  // A bare number on its own line has neither bracket nor quote and falls through all three tests,
  // so numbers have to be quoted to reach store.
  if (std::strchr(value, '{') != nullptr) {
    if (push(key, kObject) != 0) return 1;
    LOG(LOG_META_PARSE, "[%d] Class <%s>\n", g_depth, key);
  } else if (std::strchr(value, '[') != nullptr) {
    if (push(key, kArray) != 0) return 1;
    if (std::strchr(value, ']') != nullptr) {
      LOG(LOG_META_PARSE, "[%d] Array <%s><%s>\n", g_depth, key, value);
      return pop();
    }
    // The array's members will be pushed on the next level.
    if (g_depth < kStackSize) g_stack[g_depth].members = 0;
    LOG(LOG_META_PARSE, "[%d] Array <%s>\n", g_depth, key);
  } else if (std::strchr(value, '"') != nullptr) {
    LOG(LOG_META_PARSE, "[%d] String <%s><%s>\n", g_depth, key, value);
    return store(key, value);
  }
  return 0;
}

int bracket_line(char* line) {
  line[std::strcspn(line, "\r")] = '\0';
  line[std::strcspn(line, "\n")] = '\0';
  if (std::strchr(line, '{') != nullptr) {
    const std::uint32_t members = g_depth < kStackSize ? g_stack[g_depth].members : 0;
    LOG(LOG_META_PARSE, "[%d] Array member[%u] <void>\n", g_depth, members);
    return push("[]", kArrayMember);
  }
  if (std::strchr(line, '}') != nullptr) {
    if (pop() != 0) return 1;
    LOG(LOG_META_PARSE, "[%d] Class END \n", g_depth);
  } else if (std::strchr(line, ']') != nullptr) {
    if (pop() != 0) return 1;
    LOG(LOG_META_PARSE, "[%d] Array END\n", g_depth);
  }
  return 0;
}

int parse_line(char* line) {
  // With CR LF endings the carriage return becomes the line feed that key_line looks for, so the
  // value ends before it.
  if (char* carriage_return = std::strchr(line, '\r')) *carriage_return = '\n';
  const char* first_quote = std::strchr(line, '"');
  if (first_quote == nullptr) return bracket_line(line);
  const char* second_quote = std::strchr(first_quote + 1, '"');
  if (second_quote == nullptr) return 0;
  return key_line(first_quote, second_quote);
}

int parse_failure() {
  std::printf("FLS3_OPEN_ERROR\n");
  fls3_deselect();
  fls3_close();
  return 1;
}

}  // namespace

int meta_parse(const char* path) {
  // Zeroed records mark unused entries: an empty orig_file_type is skipped by
  // meta_take_download_file, and an empty region name ends the region loops of the download.
  std::memset(g_boot, 0, sizeof g_boot);
  std::memset(g_download, 0, sizeof g_download);
  std::memset(g_taken, 0, sizeof g_taken);
  // A parse that ends early leaves levels on the stack; every meta file starts on an empty one.
  std::memset(g_stack, 0, sizeof g_stack);
  g_depth = 0;
  error_clear();

  if (fls3_open(path) != 0 || fls3_select("meta.json") != 0) {
    fls3_get_error(nullptr, 0);
    return parse_failure();
  }
  char line[kLineSize];
  while (fls3_read_line(line, sizeof line) == 0) {
    const std::size_t len = std::strlen(line);
    // A full buffer without a line feed means a cut line, unless the container has nothing left to
    // read; then it is a last line that fits exactly.
    if (len == sizeof line - 1 && line[len - 1] != '\n' && fls3_line_pending()) {
      error_set("META: Line too long.");
      return parse_failure();
    }
    if (parse_line(line) != 0) return parse_failure();
  }
  if (g_depth != 0) {
    error_set("META: Unbalanced brackets at the end.");
    return parse_failure();
  }
  fls3_deselect();
  return 0;
}

int meta_get_error(char* dst, std::size_t len) { return error_report("meta_get_error", 436, dst, len); }

int meta_find_boot_file(const char* text, BootFile* out) {
  for (const BootFile& boot : g_boot) {
    if (std::strstr(boot.name, text) != nullptr) {
      *out = boot;
      return 0;
    }
  }
  error_set("Could not find boot file of type <%s>\n", text);
  return 1;
}

// Within one type the records come out in the order of the meta file. With records of type Code,
// PSI, Code, asking for PSI gives entry 1, and asking for Code then gives 0 and 2. A record
// without orig_file_type is never handed out. Returning 1 sets no error text, since that is how a
// loop over the records ends.
int meta_take_download_file(const char* type, DownloadFile* out) {
  for (int i = 0; i < kMetaDownloadFiles; ++i) {
    if (g_taken[i] || g_download[i].orig_file_type[0] == '\0') continue;
    if (type[0] == '\0' || std::strcmp(g_download[i].orig_file_type, type) == 0) {
      g_taken[i] = true;
      *out = g_download[i];
      return 0;
    }
  }
  return 1;
}

void meta_close() {
  fls3_deselect();
  fls3_close();
}
