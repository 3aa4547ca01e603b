// Prints the kernel log that the virtual machine's guest left in its persistent RAM file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/logging.h"
#include "base/ref_counted.h"
#include "base/strings.h"
#include "dbus/bus.h"
#include "dbus/message.h"
#include "dbus/object_proxy.h"
#include "vantle/flag_helper.h"
#include "standard_streams/standard_streams.h"

namespace {

constexpr int kExitDumpFailed = 1;
constexpr int kExitNoFile = 2;

constexpr char kSessionManagerService[] = "org.ostrel.SessionManager";
constexpr char kSessionManagerObject[] = "/org/ostrel/SessionManager";
constexpr char kSessionManagerInterface[] = "org.ostrel.SessionManagerInterface";
constexpr char kRetrievePrimarySession[] = "RetrievePrimarySession";
constexpr char kDaemonStore[] = "/run/daemon-store/tavrvm";
constexpr char kVmName[] = "kelpvm";

constexpr size_t kPstoreSize = 1048576;
constexpr size_t kFirstDmesgOffset = 0;
constexpr size_t kSecondDmesgOffset = 389120;
constexpr size_t kConsoleOffset = 778240;
constexpr uint32_t kSignature = 0x43474244;  // "DBGC" in the file
constexpr size_t kHeaderSize = 12;           // signature, start, size

constexpr char kFormatError[] = "The pstore file doesn't follow the expected format. ";
constexpr char kConsoleNotFound[] = "The persistent_ram_buffer for console is not found.";
constexpr char kDmesgNotFound[] = "The persistent_ram_buffer for dmesg is not found.";

uint32_t ReadLe32(std::string_view data, size_t offset) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data() + offset);
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// A user name from outside that becomes a path component.
bool IsSafePathComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Asks the session manager for the signed-in user's .pstore file.
bool FindPstoreFile(base::FilePath* path) {
  dbus::Bus::Options options;
  options.bus_type = dbus::Bus::SYSTEM;
  scoped_refptr<dbus::Bus> bus = base::MakeRefCounted<dbus::Bus>(options);
  CHECK(bus->Connect()) << "Failed to connect to system D-Bus";
  dbus::ObjectProxy* proxy =
      bus->GetObjectProxy(kSessionManagerService, dbus::ObjectPath(kSessionManagerObject));
  dbus::MethodCall method_call(kSessionManagerInterface, kRetrievePrimarySession);
  auto response = proxy->CallMethodAndBlock(&method_call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);

  std::string username, sanitized_username;
  bool found = false;
  if (!response.has_value() || !response.value()) {
    LOG(ERROR) << "Cannot retrieve username for primary session.";
  } else {
    dbus::MessageReader reader(response.value().get());
    if (!reader.PopString(&username)) {
      LOG(ERROR) << "Primary session username bad format.";
    } else if (!reader.PopString(&sanitized_username) ||
               !IsSafePathComponent(sanitized_username)) {
      LOG(ERROR) << "Primary session sanitized username bad format.";
    } else {
      found = true;
    }
  }
  bus->ShutdownAndBlock();
  if (!found) {
    LOG(ERROR) << "Failed to get primary username";
    return false;
  }

  std::string encoded;
  base::Base64UrlEncode(kVmName, base::Base64UrlEncodePolicy::INCLUDE_PADDING, &encoded);
  const base::FilePath candidate =
      base::FilePath(kDaemonStore).Append(sanitized_username).Append(encoded + ".pstore");
  if (!base::PathExists(candidate)) {
    LOG(ERROR) << "The .pstore file doesn't exist at " << candidate.value();
    return false;
  }
  *path = candidate;
  return true;
}

// Writes the ring buffer at offset, linearised, to standard output. The ring's start and size are
// taken no further than the end of the file's data.
bool DumpBuffer(std::string_view pstore, size_t offset, const char* not_found) {
  if (ReadLe32(pstore, offset) != kSignature) {
    LOG(ERROR) << kFormatError << "The ring buffer doesn't have the expected signature.";
    LOG(ERROR) << not_found;
    return false;
  }
  const std::string_view data = pstore.substr(offset + kHeaderSize);
  const size_t start = std::min<size_t>(ReadLe32(pstore, offset + 4), data.size());
  const size_t size = std::min<size_t>(ReadLe32(pstore, offset + 8), data.size());
  std::string text;
  if (start < size) text.append(data.substr(start, size - start));
  text.append(data.substr(0, start));
  if (!base::WriteFileDescriptor(STDOUT_FILENO, text)) {
    PLOG(ERROR) << "Failed to write data to stdout";
    return false;
  }
  return true;
}

// Reads a regular file, at most one byte more than a valid .pstore file holds; size is the file's
// size (past that byte, as the file system reports it). Opened without blocking, so that a FIFO in
// its place cannot stall the run before it is refused.
bool ReadPstore(const base::FilePath& path, std::string* data, size_t* size) {
  base::ScopedFD fd(HANDLE_EINTR(open(path.value().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)));
  struct stat st;
  if (!fd.is_valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  data->resize(kPstoreSize + 1);
  const int n = base::File(std::move(fd)).ReadAtCurrentPos(data->data(), static_cast<int>(data->size()));
  if (n < 0) return false;
  const size_t done = static_cast<size_t>(n);
  data->resize(done);
  *size = done;
  if (done > kPstoreSize) *size = std::max(done, static_cast<size_t>(st.st_size));
  return true;
}

bool Dump(const base::FilePath& path, bool dmesg) {
  std::string pstore;
  size_t size = 0;
  if (!ReadPstore(path, &pstore, &size)) {
    LOG(ERROR) << "Failed to read file: " << path.value();
    return false;
  }
  if (size != kPstoreSize) {
    LOG(ERROR) << kFormatError << "The expected file size is " << kPstoreSize
               << " bytes but the actual size is " << size << " bytes.";
    LOG(ERROR) << (dmesg ? kDmesgNotFound : kConsoleNotFound);
    return false;
  }
  if (!dmesg) return DumpBuffer(pstore, kConsoleOffset, kConsoleNotFound);
  return DumpBuffer(pstore, kFirstDmesgOffset, kDmesgNotFound) &&
         DumpBuffer(pstore, kSecondDmesgOffset, kDmesgNotFound);
}

}  // namespace

int main(int argc, char* argv[]) {
  standard_streams::keep_standard_streams();
  // A reader that quits early makes the write fail with EPIPE, reported like any write failure.
  signal(SIGPIPE, SIG_IGN);
  DEFINE_string(file, "", "path to a .pstore file  (default: KELPVM's .pstore)");
  DEFINE_bool(dmesg, false,
              "dumps the ring buffers for dmesg instead of the ring buffer for console");
  vantle::FlagHelper::Init(argc, argv,
                           "A helper to read .pstore files generated by the KELPVM's guest kernel.");

  base::FilePath path(FLAGS_file);
  if (path.empty() && !FindPstoreFile(&path)) {
    LOG(ERROR) << "Failed to detect the .pstore file. Please use --file option.";
    return kExitNoFile;
  }
  return Dump(path, FLAGS_dmesg) ? EXIT_SUCCESS : kExitDumpFailed;
}
