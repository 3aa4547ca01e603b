// Paths, files, directories and owning descriptors.
#ifndef BASE_FILES_H_
#define BASE_FILES_H_

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

// Retries a system call while it fails with EINTR.
#define HANDLE_EINTR(x)                                   \
  ({                                                      \
    decltype(x) eintr_wrapper_result;                     \
    do {                                                  \
      eintr_wrapper_result = (x);                         \
    } while (eintr_wrapper_result == -1 && errno == EINTR); \
    eintr_wrapper_result;                                 \
  })

// Runs a call (typically close) once and reports EINTR as success.
#define IGNORE_EINTR(x)                                          \
  ({                                                             \
    decltype(x) eintr_wrapper_result = (x);                      \
    if (eintr_wrapper_result == -1 && errno == EINTR) {          \
      eintr_wrapper_result = 0;                                  \
    }                                                            \
    eintr_wrapper_result;                                        \
  })

namespace base {

// A path value. Components are separated by "/"; a trailing separator carries no meaning for
// DirName and BaseName.
class FilePath {
 public:
  static constexpr char kSeparator = '/';

  FilePath() = default;
  explicit FilePath(std::string_view path) : path_(path) {}

  const std::string& value() const { return path_; }
  bool empty() const { return path_.empty(); }
  bool IsAbsolute() const { return !path_.empty() && path_[0] == kSeparator; }

  // The parent: "/a/b/" -> "/a", "a" -> ".", "/" -> "/".
  FilePath DirName() const;
  // The last component: "/a/b/" -> "b", "/" -> "/".
  FilePath BaseName() const;
  // The final extension with its dot ("x.info.bak" -> ".bak"); empty when there is none.
  std::string Extension() const;
  std::string FinalExtension() const { return Extension(); }
  FilePath RemoveExtension() const;

  // Joins with exactly one separator. An empty component leaves the path unchanged; appending an
  // absolute component is a programming error and fails a check.
  FilePath Append(std::string_view component) const;
  FilePath Append(const FilePath& component) const;

  // Splits into components; an absolute path starts with "/".
  std::vector<std::string> GetComponents() const;
  // True when any component is "..".
  bool ReferencesParent() const;

  bool operator==(const FilePath& other) const { return path_ == other.path_; }
  bool operator!=(const FilePath& other) const { return path_ != other.path_; }
  bool operator<(const FilePath& other) const { return path_ < other.path_; }

 private:
  std::string path_;
};

std::ostream& operator<<(std::ostream& out, const FilePath& path);

// Owning handle of a resource with a "null" value, released through Traits::Free.
template <typename T, typename Traits>
class ScopedGeneric {
 public:
  ScopedGeneric() : value_(Traits::InvalidValue()) {}
  explicit ScopedGeneric(T value) : value_(value) {}
  ScopedGeneric(ScopedGeneric&& other) noexcept : value_(other.release()) {}
  ScopedGeneric& operator=(ScopedGeneric&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedGeneric(const ScopedGeneric&) = delete;
  ScopedGeneric& operator=(const ScopedGeneric&) = delete;
  ~ScopedGeneric() { reset(); }

  T get() const { return value_; }
  bool is_valid() const { return value_ != Traits::InvalidValue(); }
  explicit operator bool() const { return is_valid(); }
  void reset(T value = Traits::InvalidValue()) {
    if (value_ != Traits::InvalidValue() && value_ != value) Traits::Free(value_);
    value_ = value;
  }
  [[nodiscard]] T release() {
    T old = value_;
    value_ = Traits::InvalidValue();
    return old;
  }

 private:
  T value_;
};

struct ScopedFDCloseTraits {
  static int InvalidValue() { return -1; }
  static void Free(int fd);
};

using ScopedFD = ScopedGeneric<int, ScopedFDCloseTraits>;

// An open file.
class File {
 public:
  enum Flags : uint32_t {
    FLAG_OPEN = 1 << 0,            // the file must exist
    FLAG_CREATE = 1 << 1,          // the file must not exist
    FLAG_OPEN_ALWAYS = 1 << 2,     // open or create
    FLAG_CREATE_ALWAYS = 1 << 3,   // create or truncate
    FLAG_OPEN_TRUNCATED = 1 << 4,  // the file must exist; truncated
    FLAG_READ = 1 << 5,
    FLAG_WRITE = 1 << 6,
    FLAG_APPEND = 1 << 7,
  };

  struct Info {
    int64_t size = 0;
    bool is_directory = false;
    bool is_symbolic_link = false;
    Time last_modified;
    Time last_accessed;
    Time creation_time;  // the status-change time
  };

  File() = default;
  File(const FilePath& path, uint32_t flags);
  explicit File(ScopedFD fd) : fd_(std::move(fd)) {}
  File(File&&) = default;
  File& operator=(File&&) = default;

  void Initialize(const FilePath& path, uint32_t flags);
  bool IsValid() const { return fd_.is_valid(); }
  // The errno of a failed open, 0 otherwise.
  int error_details() const { return error_; }
  int GetPlatformFile() const { return fd_.get(); }
  int TakePlatformFile() { return fd_.release(); }
  void Close() { fd_.reset(); }

  // Each returns the byte count or -1; the whole buffer is transferred unless end of file or an
  // error comes first.
  int Read(int64_t offset, char* data, int size);
  int ReadAtCurrentPos(char* data, int size);
  int Write(int64_t offset, const char* data, int size);
  int WriteAtCurrentPos(const char* data, int size);
  int64_t GetLength() const;
  bool SetLength(int64_t length);
  bool Flush();
  bool GetInfo(Info* info) const;

 private:
  ScopedFD fd_;
  int error_ = 0;
};

// Every function below leaves errno as the failing call set it.

// Reads the whole file up to its end (files under /proc and /sys report size 0).
bool ReadFileToString(const FilePath& path, std::string* contents);
// As above, failing when the file holds more than max_size bytes (contents then holds the first
// max_size bytes).
bool ReadFileToStringWithMaxSize(const FilePath& path, std::string* contents, size_t max_size);
// Creates or truncates the file and writes all of data; no newline is added.
bool WriteFile(const FilePath& path, std::string_view data);
bool WriteFileDescriptor(int fd, std::string_view data);
bool ReadFromFD(int fd, char* buffer, size_t bytes);
bool PathExists(const FilePath& path);       // follows symbolic links
bool DirectoryExists(const FilePath& path);  // follows symbolic links
bool PathIsReadable(const FilePath& path);
// Removes a file, a symbolic link (never its target) or an empty directory; a missing path is
// success.
bool DeleteFile(const FilePath& path);
// Removes a path and everything below it; a missing path is success.
bool DeletePathRecursively(const FilePath& path);
// Creates the directory and missing parents (mode 0700); an existing directory is success.
bool CreateDirectory(const FilePath& path);
bool CreateSymbolicLink(const FilePath& target, const FilePath& symlink);
bool ReadSymbolicLink(const FilePath& symlink, FilePath* target);
bool GetFileInfo(const FilePath& path, File::Info* info);
bool GetFileSize(const FilePath& path, int64_t* size);
bool IsLink(const FilePath& path);

// Walks the entries of a directory (readdir order), optionally recursively.
class FileEnumerator {
 public:
  enum FileType {
    FILES = 1 << 0,
    DIRECTORIES = 1 << 1,
    // Entries are typed by lstat(): a symbolic link is reported as a file, whatever it points to.
    // Without it, stat() types the entry, so a link to a directory counts as a directory and a
    // link whose target does not exist is skipped.
    SHOW_SYM_LINKS = 1 << 2,
  };

  class FileInfo {
   public:
    bool IsDirectory() const { return S_ISDIR(stat_.st_mode); }
    FilePath GetName() const { return name_; }
    int64_t GetSize() const { return stat_.st_size; }
    const struct stat& stat() const { return stat_; }

   private:
    friend class FileEnumerator;
    FilePath name_;
    struct stat stat_ {};
  };

  // pattern: an fnmatch(3) pattern matched against the entry's name; empty matches everything.
  FileEnumerator(const FilePath& root_path, bool recursive, int file_type,
                 const std::string& pattern = std::string());
  FileEnumerator(const FileEnumerator&) = delete;
  FileEnumerator& operator=(const FileEnumerator&) = delete;
  ~FileEnumerator();

  // The next matching path, or an empty path at the end.
  FilePath Next();
  // The entry last returned by Next().
  FileInfo GetInfo() const { return current_; }

 private:
  bool OpenNextDirectory();

  bool recursive_;
  int file_type_;
  std::string pattern_;
  std::vector<FilePath> pending_dirs_;
  FilePath current_dir_;
  void* dir_ = nullptr;  // DIR*
  FileInfo current_;
};

}  // namespace base

#endif  // BASE_FILES_H_
