// A plain mutual-exclusion lock and its scoped holder.
//
//   base::Lock lock_;
//   { base::AutoLock hold(lock_); ... }
#ifndef BASE_LOCK_H_
#define BASE_LOCK_H_

#include <mutex>

namespace base {

namespace internal {

// The platform lock underneath base::Lock.
class LockImpl {
 public:
  LockImpl() = default;
  LockImpl(const LockImpl&) = delete;
  LockImpl& operator=(const LockImpl&) = delete;

  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }
  bool Try() { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

}  // namespace internal

class Lock {
 public:
  Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void Acquire() { lock_.Lock(); }
  void Release() { lock_.Unlock(); }
  bool Try() { return lock_.Try(); }

 private:
  internal::LockImpl lock_;
};

// Holds a lock for its lifetime.
class AutoLock {
 public:
  explicit AutoLock(Lock& lock) : lock_(lock) { lock_.Acquire(); }
  AutoLock(const AutoLock&) = delete;
  AutoLock& operator=(const AutoLock&) = delete;
  ~AutoLock() { lock_.Release(); }

 private:
  Lock& lock_;
};

}  // namespace base

#endif  // BASE_LOCK_H_
