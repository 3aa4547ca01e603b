// The descriptors this process holds, for end-state checks: take a snapshot before the code under
// test runs and compare after it, so a descriptor left open (or one closed that was not its own)
// shows with what it points at.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <string>

namespace test_support {

// Descriptor number -> link target ("/tmp/x", "socket:[123]", "anon_inode:[eventpoll]").
using DescriptorMap = std::map<int, std::string>;

inline DescriptorMap OpenDescriptors() {
  DescriptorMap open;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return open;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t size = readlink(link.c_str(), target, sizeof(target) - 1);
    open[fd] = size >= 0 ? std::string(target, static_cast<size_t>(size)) : std::string("?");
  }
  closedir(dir);
  return open;
}

// The descriptors of `after` that `before` did not hold, and those it held that are gone, one per
// line ("+5 /tmp/x", "-3 socket:[9]"); empty when both are alike.
inline std::string DescriptorChanges(const DescriptorMap& before, const DescriptorMap& after) {
  std::string changes;
  for (const auto& [fd, target] : after) {
    const auto it = before.find(fd);
    if (it == before.end() || it->second != target) {
      changes += "+" + std::to_string(fd) + " " + target + "\n";
    }
  }
  for (const auto& [fd, target] : before) {
    const auto it = after.find(fd);
    if (it == after.end() || it->second != target) {
      changes += "-" + std::to_string(fd) + " " + target + "\n";
    }
  }
  return changes;
}

}  // namespace test_support
