// Loads the WebRTC detection eBPF program and pins it in a BPF file system for the network daemon.
#include <bpf/libbpf.h>
#include <sys/mount.h>
#include <sys/utsname.h>

#include <cstdlib>

#include "base/files.h"
#include "base/logging.h"
#include "kernel_gate.h"
#include "vantle/log.h"
#include "standard_streams/standard_streams.h"

namespace {

constexpr char kMountPath[] = "/run/meshgate/bpf";
constexpr char kObjectPath[] = "/usr/share/meshgate/webrtc_detection.o";
constexpr char kBtfPath[] = "/usr/share/meshgate/webrtc_detection.min.btf";
constexpr char kProgramName[] = "match_dtls_srtp";
// Must lie below kMountPath, since programs can be pinned only inside a BPF file system.
constexpr char kPinPath[] = "/run/meshgate/bpf/match_dtls_srtp";
// The size of the open options as Debian 12's libbpf (1.1.2) defines them.
constexpr size_t kOpenOptsSize = 80;

// The loaded object stays open: the pinned program lives on after the process.
struct bpf_object* g_object = nullptr;

}  // namespace

// Checks the kernel, mounts the file system, then opens, loads and pins the program, stopping at
// the first failure. An unsupported kernel and an existing mount directory both count as success.
int main() {
  standard_streams::keep_standard_streams();
  vantle::InitLog(vantle::kLogToSyslog);

  struct utsname uts;
  // A failed uname() takes the same path as a release that cannot be parsed.
  const bpfpinner::KernelGate gate =
      uname(&uts) == 0 ? bpfpinner::CheckKernelRelease(uts.release)
                       : bpfpinner::KernelGate::kUnreadable;
  if (gate == bpfpinner::KernelGate::kUnreadable) {
    LOG(ERROR) << "Failed to read kernel version";
    return EXIT_FAILURE;
  }
  if (gate == bpfpinner::KernelGate::kUnsupported) {
    LOG(INFO) << "Skip since eBPF is not supported on this kernel";
    return EXIT_SUCCESS;
  }

  const base::FilePath mount_path(kMountPath);
  // The directory, not the pin, is what marks an earlier run, so a second start neither mounts
  // again nor loads the program again.
  if (base::PathExists(mount_path)) {
    LOG(INFO) << "Skip since eBPF mount path already created";
    return EXIT_SUCCESS;
  }
  if (!base::CreateDirectory(mount_path)) {
    PLOG(ERROR) << "Failed to create " << kMountPath;
    return EXIT_FAILURE;
  }
  if (mount("bpffs", kMountPath, "bpf", 0, nullptr) != 0) {
    PLOG(ERROR) << "Failed to mount bpffs to " << kMountPath;
    return EXIT_FAILURE;
  }

  struct bpf_object_open_opts opts = {};
  // libbpf uses sz to tell which option fields the caller knows, so it must be set before the
  // open; the fields not set here stay zero.
  opts.sz = kOpenOptsSize;
  // Type information for libbpf's relocations, used in place of the running kernel's own BTF.
  opts.btf_custom_path = kBtfPath;
  g_object = bpf_object__open_file(kObjectPath, &opts);
  if (!g_object) {
    PLOG(ERROR) << "Failed to open bpf object file " << kObjectPath;
    return EXIT_FAILURE;
  }
  // Opening only parses the object file. Loading passes the programs through the kernel's
  // verifier, and a program can be pinned only once it is loaded.
  const int ret = bpf_object__load(g_object);
  if (ret != 0) {
    LOG(ERROR) << "Failed to load bpf object, ret=" << ret;
    return EXIT_FAILURE;
  }
  struct bpf_program* program = bpf_object__find_program_by_name(g_object, kProgramName);
  if (!program) {
    LOG(ERROR) << "Failed to find program " << kProgramName << " in the bpf object";
    return EXIT_FAILURE;
  }
  if (bpf_program__pin(program, kPinPath) != 0) {
    LOG(ERROR) << "Failed to pin program " << kProgramName << " at " << kPinPath;
    return EXIT_FAILURE;
  }
  LOG(INFO) << "Pinned bpf program " << kProgramName << " at " << kPinPath;
  return EXIT_SUCCESS;
}
