// User database lookups.
#ifndef VANTLE_USERDB_H_
#define VANTLE_USERDB_H_

#include <sys/types.h>

#include <string>

namespace vantle::userdb {

// The user's uid and primary gid; false when there is no such user or the lookup failed (errno is
// the lookup's error, 0 for no such user). Nothing is logged: callers decide what a failure means.
bool GetUserInfo(const std::string& user, uid_t* uid, gid_t* gid);

}  // namespace vantle::userdb

#endif  // VANTLE_USERDB_H_
