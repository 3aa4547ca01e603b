#include "vantle/userdb.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vantle::userdb {

bool GetUserInfo(const std::string& user, uid_t* uid, gid_t* gid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* result = nullptr;
  int error;
  while ((error = getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &result)) ==
         ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (!result) {
    // Callers decide whether an unknown user is worth a message; the result and errno say it all.
    errno = error;
    return false;
  }
  if (uid) *uid = result->pw_uid;
  if (gid) *gid = result->pw_gid;
  return true;
}

}  // namespace vantle::userdb
