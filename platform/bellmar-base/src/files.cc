/*
 * Wraps POSIX file calls: path handling, reading and writing through descriptors, whole-file
 * helpers, and creating, deleting and listing directory entries. The FilePath methods work on the
 * text alone and never consult the file system. Transfers loop until the requested bytes are done,
 * since one system call may move fewer. Failures come back as false or -1, and ErrnoKeeper stops
 * cleanup calls from overwriting the errno a caller may read. DeletePathRecursively() relies on
 * FileEnumerator to find the children it must remove first.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>

#include <algorithm>
#include <ostream>

#include "base/logging.h"

namespace base {

namespace {

// Restores errno when it goes out of scope.
class ErrnoKeeper {
 public:
  // Takes its snapshot on construction, so it must be declared after the call whose error matters
  // and before any cleanup.
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  void Update() { saved_ = errno; }

 private:
  int saved_;
};

// Keeps at least one character, so "a//" becomes "a" but "///" becomes "/", not an empty path.
std::string_view StripTrailingSeparators(std::string_view path) {
  while (path.size() > 1 && path.back() == FilePath::kSeparator) path.remove_suffix(1);
  return path;
}

int OpenFlags(uint32_t flags) {
  int open_flags = O_CLOEXEC;
  // O_EXCL makes the open fail when the file already exists; FLAG_OPEN_ALWAYS below accepts an
  // existing file and keeps its contents.
  if (flags & File::FLAG_CREATE) open_flags |= O_CREAT | O_EXCL;
  if (flags & File::FLAG_OPEN_ALWAYS) open_flags |= O_CREAT;
  if (flags & File::FLAG_CREATE_ALWAYS) open_flags |= O_CREAT | O_TRUNC;
  if (flags & File::FLAG_OPEN_TRUNCATED) open_flags |= O_TRUNC;
  const bool read = flags & File::FLAG_READ;
  const bool write = flags & (File::FLAG_WRITE | File::FLAG_APPEND);
  // Appending counts as writing, so FLAG_READ with FLAG_APPEND gives O_RDWR. With neither reading
  // nor writing asked for, the file is opened read-only.
  open_flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  if (flags & File::FLAG_APPEND) open_flags |= O_APPEND;
  return open_flags;
}

void StatToInfo(const struct stat& st, File::Info* info) {
  info->size = st.st_size;
  info->is_directory = S_ISDIR(st.st_mode);
  // Can be true only when the data came from lstat(); stat(), as used by GetFileInfo(), describes
  // the link's target.
  info->is_symbolic_link = S_ISLNK(st.st_mode);
  info->last_modified = Time::FromTimeSpec(st.st_mtim);
  info->last_accessed = Time::FromTimeSpec(st.st_atim);
  info->creation_time = Time::FromTimeSpec(st.st_ctim);
}

}  // namespace

// "a/b/" gives "a", "a" gives ".", and "/a" gives "/". The second stripping handles doubled
// separators: "a//b" is cut to "a/" and then to "a". "/" and "." map to themselves, which is what
// ends the recursion in CreateDirectory().
FilePath FilePath::DirName() const {
  std::string_view path = StripTrailingSeparators(path_);
  const size_t slash = path.rfind(kSeparator);
  if (slash == std::string_view::npos) return FilePath(".");
  if (slash == 0) return FilePath("/");
  return FilePath(StripTrailingSeparators(path.substr(0, slash)));
}

FilePath FilePath::BaseName() const {
  std::string_view path = StripTrailingSeparators(path_);
  if (path == "/") return FilePath(path);
  const size_t slash = path.rfind(kSeparator);
  return FilePath(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The text from the last dot on, dot included: "a.tar.gz" gives ".gz". A name whose only dot is
// its first character is all extension.
std::string FilePath::Extension() const {
  const std::string base = BaseName().value();
  if (base == "." || base == "..") return std::string();
  const size_t dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

FilePath FilePath::RemoveExtension() const {
  const std::string extension = Extension();
  if (extension.empty()) return *this;
  std::string_view path = StripTrailingSeparators(path_);
  // Extension() ignores trailing separators, so they must be stripped before counting back:
  // "d/a.txt/" becomes "d/a.txt", and 7 - 4 characters leave "d/a".
  return FilePath(path.substr(0, path.size() - extension.size()));
}

FilePath FilePath::Append(std::string_view component) const {
  CHECK(component.empty() || component[0] != kSeparator)
      << "Cannot append the absolute path " << component;
  if (component.empty()) return *this;
  // A current-directory prefix is dropped, so "." with "a" gives "a" rather than "./a".
  if (path_.empty() || path_ == ".") return FilePath(component);
  std::string joined = path_;
  if (joined.back() != kSeparator) joined.push_back(kSeparator);
  joined.append(component);
  return FilePath(joined);
}

FilePath FilePath::Append(const FilePath& component) const { return Append(component.value()); }

// Runs of separators yield no empty components, and a leading one is kept as "/": "/a//b/" gives
// "/", "a" and "b".
std::vector<std::string> FilePath::GetComponents() const {
  std::vector<std::string> components;
  if (IsAbsolute()) components.push_back("/");
  size_t start = 0;
  while (start < path_.size()) {
    size_t end = path_.find(kSeparator, start);
    if (end == std::string::npos) end = path_.size();
    if (end > start) components.push_back(path_.substr(start, end - start));
    start = end + 1;
  }
  return components;
}

// Compares whole components, so "a/../b" matches but "a..b" does not.
bool FilePath::ReferencesParent() const {
  const std::vector<std::string> components = GetComponents();
  return std::find(components.begin(), components.end(), "..") != components.end();
}

std::ostream& operator<<(std::ostream& out, const FilePath& path) { return out << path.value(); }

void ScopedFDCloseTraits::Free(int fd) {
  // close() must not be retried on Linux: the descriptor is gone even when it reports EINTR.
  ErrnoKeeper keep_errno;
  IGNORE_EINTR(close(fd));
}

File::File(const FilePath& path, uint32_t flags) { Initialize(path, flags); }

void File::Initialize(const FilePath& path, uint32_t flags) {
  const int fd = HANDLE_EINTR(open(path.value().c_str(), OpenFlags(flags), 0666));
  // errno is read immediately after open(), before resetting the descriptor can run other system
  // calls.
  error_ = fd < 0 ? errno : 0;
  fd_.reset(fd);
}

// Uses pread(), so the file position does not move. A count below the requested size means the end
// of the file was reached; an error gives -1 even if earlier rounds had already filled part of the
// buffer.
int File::Read(int64_t offset, char* data, int size) {
  int done = 0;
  while (done < size) {
    const ssize_t n = HANDLE_EINTR(pread(fd_.get(), data + done, size - done, offset + done));
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<int>(n);
  }
  return done;
}

// Like Read(), but it advances the file position, which may have moved even when -1 is returned.
int File::ReadAtCurrentPos(char* data, int size) {
  int done = 0;
  while (done < size) {
    const ssize_t n = HANDLE_EINTR(read(fd_.get(), data + done, size - done));
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<int>(n);
  }
  return done;
}

// On failure part of the data may already be in the file, as earlier rounds are not undone.
int File::Write(int64_t offset, const char* data, int size) {
  int done = 0;
  while (done < size) {
    const ssize_t n = HANDLE_EINTR(pwrite(fd_.get(), data + done, size - done, offset + done));
    if (n < 0) return -1;
    done += static_cast<int>(n);
  }
  return done;
}

int File::WriteAtCurrentPos(const char* data, int size) {
  // The size must not be negative: it becomes the unsigned length of the view.
  return WriteFileDescriptor(fd_.get(), std::string_view(data, size)) ? size : -1;
}

int64_t File::GetLength() const {
  struct stat st;
  return fstat(fd_.get(), &st) == 0 ? st.st_size : -1;
}

bool File::SetLength(int64_t length) { return HANDLE_EINTR(ftruncate(fd_.get(), length)) == 0; }

bool File::Flush() { return HANDLE_EINTR(fsync(fd_.get())) == 0; }

bool File::GetInfo(Info* info) const {
  struct stat st;
  if (fstat(fd_.get(), &st) != 0) return false;
  StatToInfo(st, info);
  return true;
}

// A null output is allowed and just tests whether the file can be read within the limit. On a read
// error or an oversized file, the output still receives what was read, cut to max_size.
bool ReadFileToStringWithMaxSize(const FilePath& path, std::string* contents, size_t max_size) {
  if (contents) contents->clear();
  ScopedFD fd(HANDLE_EINTR(open(path.value().c_str(), O_RDONLY | O_CLOEXEC)));
  if (!fd.is_valid()) return false;
  std::string data;
  char buffer[16384];
  while (true) {
    const ssize_t n = HANDLE_EINTR(read(fd.get(), buffer, sizeof(buffer)));
    if (n < 0) {
      // Closing the descriptor and moving the data happen before the return, so the read error has
      // to be kept across them.
      ErrnoKeeper keep_errno;
      fd.reset();
      if (contents) *contents = std::move(data);
      return false;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
    // Checked after each chunk, so at most one buffer beyond the limit is ever held. A file of
    // exactly max_size bytes succeeds; with a limit of 10, a 12-byte file gives its first 10 bytes
    // and false.
    if (data.size() > max_size) {
      data.resize(max_size);
      if (contents) *contents = std::move(data);
      // Survives the closing of fd on return, because ScopedFDCloseTraits::Free() restores errno.
      errno = EFBIG;
      return false;
    }
  }
  if (contents) *contents = std::move(data);
  return true;
}

bool ReadFileToString(const FilePath& path, std::string* contents) {
  return ReadFileToStringWithMaxSize(path, contents, std::string().max_size());
}

// Advances past whatever each write() accepted. Empty data succeeds without a system call.
bool WriteFileDescriptor(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = HANDLE_EINTR(write(fd, data.data(), data.size()));
    if (n < 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// All or nothing: reaching the end of the data early is a failure too, and in that case errno is
// not set. The buffer may be partly filled when false is returned.
bool ReadFromFD(int fd, char* buffer, size_t bytes) {
  size_t done = 0;
  while (done < bytes) {
    const ssize_t n = HANDLE_EINTR(read(fd, buffer + done, bytes - done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteFile(const FilePath& path, std::string_view data) {
  ScopedFD fd(HANDLE_EINTR(
      open(path.value().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)));
  if (!fd.is_valid()) return false;
  if (!WriteFileDescriptor(fd.get(), data)) return false;
  // Closed by hand because some file systems report a failed write only at close(), and the
  // destructor would discard that result. release() gives up ownership first, so the descriptor is
  // not closed twice.
  const int result = IGNORE_EINTR(close(fd.release()));
  return result == 0;
}

bool PathExists(const FilePath& path) { return access(path.value().c_str(), F_OK) == 0; }

bool DirectoryExists(const FilePath& path) {
  struct stat st;
  // stat() follows links, so a link to a directory counts as one.
  return stat(path.value().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathIsReadable(const FilePath& path) { return access(path.value().c_str(), R_OK) == 0; }

bool IsLink(const FilePath& path) {
  struct stat st;
  return lstat(path.value().c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A path that does not exist counts as deleted. lstat() looks at the link itself, so a link to a
// directory is unlinked and its target left alone. A real directory must already be empty for
// rmdir() to succeed.
bool DeleteFile(const FilePath& path) {
  struct stat st;
  if (lstat(path.value().c_str(), &st) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) return rmdir(path.value().c_str()) == 0;
  return unlink(path.value().c_str()) == 0;
}

bool DeletePathRecursively(const FilePath& path) {
  struct stat st;
  if (lstat(path.value().c_str(), &st) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    std::vector<FilePath> children;
    {
      // The inner scope closes the directory before the recursion starts, so open descriptors do
      // not pile up with depth and nothing is deleted while being listed. SHOW_SYM_LINKS is needed
      // for dangling links: without it they would be skipped and the final rmdir() would fail on a
      // non-empty directory.
      FileEnumerator entries(path, false,
                             FileEnumerator::FILES | FileEnumerator::DIRECTORIES |
                                 FileEnumerator::SHOW_SYM_LINKS);
      for (FilePath child = entries.Next(); !child.empty(); child = entries.Next()) {
        children.push_back(child);
      }
    }
    for (const FilePath& child : children) {
      // Stops at the first failure; whatever was deleted before it stays deleted.
      if (!DeletePathRecursively(child)) return false;
    }
  }
  return DeleteFile(path);
}

bool CreateDirectory(const FilePath& path) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  if (DirectoryExists(path)) return true;
  const FilePath parent = path.DirName();
  // Missing parents are made first, from the top down: for "a/b", "." exists already, then "a" is
  // made, then "a/b". Comparing the parent with the path ends the recursion at "/" or ".".
  if (parent != path && !CreateDirectory(parent)) return false;
  if (mkdir(path.value().c_str(), 0700) == 0) return true;
  // Another process may have created it meanwhile.
  ErrnoKeeper keep_errno;
  // This check may change errno, so the keeper above brings back the mkdir() error for the false
  // return.
  if (DirectoryExists(path)) return true;
  return false;
}

bool CreateSymbolicLink(const FilePath& target, const FilePath& symlink) {
  return ::symlink(target.value().c_str(), symlink.value().c_str()) == 0;
}

bool ReadSymbolicLink(const FilePath& symlink, FilePath* target) {
  char buffer[PATH_MAX];
  const ssize_t n = readlink(symlink.value().c_str(), buffer, sizeof(buffer));
  // readlink() adds no terminator and cuts long targets silently. A completely filled buffer may
  // therefore be a truncated target and is rejected; otherwise n gives the length.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(buffer)) {
    if (n >= 0) errno = ENAMETOOLONG;
    *target = FilePath();
    return false;
  }
  *target = FilePath(std::string_view(buffer, static_cast<size_t>(n)));
  return true;
}

bool GetFileInfo(const FilePath& path, File::Info* info) {
  struct stat st;
  if (stat(path.value().c_str(), &st) != 0) return false;
  StatToInfo(st, info);
  return true;
}

bool GetFileSize(const FilePath& path, int64_t* size) {
  File::Info info;
  if (!GetFileInfo(path, &info)) return false;
  *size = info.size;
  return true;
}

FileEnumerator::FileEnumerator(const FilePath& root_path, bool recursive, int file_type,
                               const std::string& pattern)
    : recursive_(recursive), file_type_(file_type), pattern_(pattern) {
  // Nothing is opened yet; the first Next() does that. The root itself is never returned, only
  // entries found beneath it.
  pending_dirs_.push_back(root_path);
}

FileEnumerator::~FileEnumerator() {
  // Covers a walk abandoned before its end; a finished directory has already been closed and dir_
  // set to null by Next().
  if (dir_) closedir(static_cast<DIR*>(dir_));
}

// Takes the most recently found directory first. One that cannot be opened is passed over, so it
// does not end the walk, and the caller is not told.
bool FileEnumerator::OpenNextDirectory() {
  while (!pending_dirs_.empty()) {
    current_dir_ = pending_dirs_.back();
    pending_dirs_.pop_back();
    dir_ = opendir(current_dir_.value().c_str());
    if (dir_) return true;
  }
  return false;
}

// Returns one entry per call in the order readdir() delivers them, which is not sorted, and an
// empty path once no directories are left. The open directory is kept in dir_ between calls.
FilePath FileEnumerator::Next() {
  ErrnoKeeper keep_errno;
  while (true) {
    if (!dir_ && !OpenNextDirectory()) return FilePath();
    errno = 0;
    const struct dirent* entry = readdir(static_cast<DIR*>(dir_));
    if (!entry) {
      closedir(static_cast<DIR*>(dir_));
      dir_ = nullptr;
      continue;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const FilePath path = current_dir_.Append(name);
    struct stat st;
    // With SHOW_SYM_LINKS a link is described as itself, so even a link to a directory counts as a
    // non-directory below. Otherwise it takes on the type of its target.
    const int result = (file_type_ & SHOW_SYM_LINKS) ? lstat(path.value().c_str(), &st)
                                                     : stat(path.value().c_str(), &st);
    // A vanished entry, or a link whose target does not exist: neither a file nor a directory.
    if (result != 0) continue;
    const bool is_dir = S_ISDIR(st.st_mode);
    if (recursive_ && is_dir && !S_ISLNK(st.st_mode)) {
      struct stat own;
      // Follow no links while recursing, so that a link loop cannot make the walk endless.
      if (lstat(path.value().c_str(), &own) == 0 && S_ISDIR(own.st_mode)) {
        pending_dirs_.push_back(path);
      }
    }
    // The pattern sees only the entry's name, not its path, and filters only what is returned: a
    // subdirectory that does not match has already been queued, so "*.txt" still finds files
    // inside it.
    if (!pattern_.empty() && fnmatch(pattern_.c_str(), entry->d_name, FNM_NOESCAPE) != 0) {
      continue;
    }
    // FILES stands for everything that is not a directory, including sockets and devices.
    if ((is_dir && !(file_type_ & DIRECTORIES)) || (!is_dir && !(file_type_ & FILES))) continue;
    current_.name_ = path;
    current_.stat_ = st;
    return path;
  }
}

}  // namespace base
