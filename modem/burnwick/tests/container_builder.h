// Builds firmware containers for tests: member files packed with GNU tar, and meta files laid out
// one item per line as the modem's tools write them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "test_support/temp_dir.h"

using test_support::TempDir;

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
// Deterministic bytes, different for each seed.
std::string pattern(std::size_t size, unsigned seed);
std::vector<std::uint8_t> bytes(const std::string& text);

using Member = std::pair<std::string, std::string>;  // name, content

// Packs the members, in order, into dir/name with GNU tar; returns the container's path.
std::string make_container(const TempDir& dir, const std::string& name, const std::vector<Member>& members);

struct MetaRegion {
  std::string name;
  std::string addr;         // as written in the meta file, e.g. "0x00100000"
  std::string used_length;  // e.g. "4096"
};

struct MetaDownload {
  std::string orig_file_name;
  std::string sec_pack;
  std::string orig_file_type;
  std::vector<MetaRegion> regions;
};

struct MetaBoot {
  std::string name;
  std::string type;
  std::string size;
};

// A meta file with a version field, the boot files and the download files.
std::string meta_json(const std::vector<MetaBoot>& boot, const std::vector<MetaDownload>& downloads);
