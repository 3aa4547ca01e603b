// User database lookups.
#ifndef VANTLE_USERDB_H_
#define VANTLE_USERDB_H_

#include <sys/types.h>

#include <string>

namespace vantle::userdb {

// The user's uid and primary gid; false (with an error logged) when there is no such user.
bool GetUserInfo(const std::string& user, uid_t* uid, gid_t* gid);

}  // namespace vantle::userdb

#endif  // VANTLE_USERDB_H_
