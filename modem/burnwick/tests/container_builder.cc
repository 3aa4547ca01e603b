/*
 * Produces the input files of the download tests: plain files, repeatable byte patterns, meta text
 * and finished containers. A test passes the text from meta_json to make_container as the content
 * of one more member. make_container writes the members to a staging directory through write_file,
 * runs the system's tar over it and removes it again. Failures to write or to pack are thrown as
 * std::runtime_error, while read_file gives an empty string for a file it can't open.
 */
#include "container_builder.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

// POSIX leaves this declaration to the program; it hands the test's environment on to tar.
extern char** environ;

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A linear congruential generator in wrapping 32-bit arithmetic, so a seed gives the same bytes on
// each run. Bits 16 to 23 are taken because the lowest bits of such a generator repeat after short
// periods.
std::string pattern(std::size_t size, unsigned seed) {
  std::string data(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& c : data) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return data;
}

std::vector<std::uint8_t> bytes(const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

std::string make_container(const TempDir& dir, const std::string& name, const std::vector<Member>& members) {
  const std::string staging = dir.file(name + ".members");
  std::filesystem::create_directories(staging);
  std::vector<std::string> args = {"tar", "--format=gnu", "-cf", dir.file(name), "-C", staging};
  for (const Member& member : members) {
    write_file(staging + "/" + member.first, member.second);
    args.push_back(member.first);
  }
  std::vector<char*> argv;
  // Taken only once args is complete: growing the vector could move the strings and leave these
  // pointers dangling.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = 0;
  // The order matters: the wait needs a started child, and the exit code means something only
  // after a normal exit.
  if (posix_spawnp(&pid, "tar", nullptr, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) != pid ||
      !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("tar failed for " + name);
  }
  std::filesystem::remove_all(staging);
  return dir.file(name);
}

// ordered_json keeps the keys in the order written here, where the default json type would sort
// them.
std::string meta_json(const std::vector<MetaBoot>& boot, const std::vector<MetaDownload>& downloads) {
  nlohmann::ordered_json boot_files = nlohmann::ordered_json::array();
  for (const MetaBoot& b : boot) boot_files.push_back({{"name", b.name}, {"type", b.type}, {"size", b.size}});
  nlohmann::ordered_json download_files = nlohmann::ordered_json::array();
  for (const MetaDownload& d : downloads) {
    nlohmann::ordered_json regions = nlohmann::ordered_json::array();
    for (const MetaRegion& r : d.regions) {
      regions.push_back({{"name", r.name}, {"addr", r.addr}, {"used_length", r.used_length}});
    }
    download_files.push_back({{"orig_file_name", d.orig_file_name},
                              {"sec_pack", d.sec_pack},
                              {"orig_file_type", d.orig_file_type},
                              {"region", regions}});
  }
  nlohmann::ordered_json meta = {
      {"brevant_fls", {{"version", "1.0"}, {"boot_files", boot_files}, {"download_files", download_files}}}};
  return meta.dump(2) + "\n";
}
