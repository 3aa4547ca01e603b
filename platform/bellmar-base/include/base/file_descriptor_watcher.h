// Watching descriptors on a thread's task runner. The D-Bus client here makes only blocking calls
// and watches nothing, so this is a holder that programs create beside their task executor.
#ifndef BASE_FILE_DESCRIPTOR_WATCHER_H_
#define BASE_FILE_DESCRIPTOR_WATCHER_H_

#include "base/ref_counted.h"
#include "base/task.h"

namespace base {

class FileDescriptorWatcher {
 public:
  explicit FileDescriptorWatcher(scoped_refptr<SingleThreadTaskRunner> io_task_runner)
      : io_task_runner_(std::move(io_task_runner)) {}
  FileDescriptorWatcher(const FileDescriptorWatcher&) = delete;
  FileDescriptorWatcher& operator=(const FileDescriptorWatcher&) = delete;

 private:
  scoped_refptr<SingleThreadTaskRunner> io_task_runner_;
};

}  // namespace base

#endif  // BASE_FILE_DESCRIPTOR_WATCHER_H_
