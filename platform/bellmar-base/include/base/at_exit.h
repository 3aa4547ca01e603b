// The process's exit-time manager. Nothing here registers exit-time work, so it is only a holder
// that programs create at the start of main.
#ifndef BASE_AT_EXIT_H_
#define BASE_AT_EXIT_H_

namespace base {

class AtExitManager {
 public:
  AtExitManager() {}  // user-provided: a holder variable counts as used
  ~AtExitManager() {}
  AtExitManager(const AtExitManager&) = delete;
  AtExitManager& operator=(const AtExitManager&) = delete;
};

}  // namespace base

#endif  // BASE_AT_EXIT_H_
