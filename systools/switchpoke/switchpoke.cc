// Makes the power daemon see a tablet-mode or lid switch change: one switch event and one
// synchronisation event on an input device that has the switch, or on one created through uinput
// and kept alive by a child process for a while.
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/files.h"
#include "base/logging.h"
#include "base/strings.h"
#include "base/time.h"
#include "vantle/flag_helper.h"
#include "standard_streams/standard_streams.h"

namespace {

constexpr int kMaxEventNodes = 256;
constexpr size_t kBitmapBytes = 96;
constexpr char kUinputPath[] = "/dev/uinput";
constexpr char kDeviceName[] = "inject voltaird";
constexpr base::TimeDelta kSettleTime = base::Seconds(1);

static_assert(sizeof(struct input_event) == 24, "the event record is 24 bytes");
static_assert(sizeof(struct uinput_user_dev) == 1116, "the device description is 1116 bytes");

bool TestBit(const unsigned char* bitmap, int bit) {
  return (bitmap[bit / 8] >> (bit % 8)) & 1;
}

// A failing query counts as a clear bit.
bool HasBit(int fd, int type, int bit) {
  unsigned char bitmap[kBitmapBytes] = {};
  if (ioctl(fd, EVIOCGBIT(type, sizeof(bitmap)), bitmap) < 0) return false;
  return TestBit(bitmap, bit);
}

// The first of /dev/input/event0, event1, ... that has the switch; -1 when none does.
int FindDevice(int code) {
  for (int n = 0; n < kMaxEventNodes; ++n) {
    const std::string path = base::StringPrintf("/dev/input/event%d", n);
    base::ScopedFD fd(HANDLE_EINTR(open(path.c_str(), O_RDWR | O_CLOEXEC)));
    if (!fd.is_valid()) break;
    if (HasBit(fd.get(), 0, EV_SW) && HasBit(fd.get(), EV_SW, code)) return fd.release();
  }
  return -1;
}

// Creates the device through uinput; a child keeps it for lifetime seconds. -1 on failure.
int CreateDevice(int code, int lifetime) {
  base::ScopedFD fd(HANDLE_EINTR(open(kUinputPath, O_RDWR | O_CLOEXEC)));
  if (!fd.is_valid()) {
    PLOG(ERROR) << "Failed to open " << kUinputPath;
    return -1;
  }
  if (HANDLE_EINTR(ioctl(fd.get(), UI_SET_EVBIT, EV_SW)) < 0) {
    PLOG(ERROR) << "ioctl ui_set_evbit";
    return -1;
  }
  if (HANDLE_EINTR(ioctl(fd.get(), UI_SET_SWBIT, code)) < 0) {
    PLOG(ERROR) << "ioctl ui_set_type_bit";
    return -1;
  }
  struct uinput_user_dev description;
  memset(&description, 0, sizeof(description));
  strncpy(description.name, kDeviceName, sizeof(description.name) - 1);
  // A failed write shows in UI_DEV_CREATE.
  (void)HANDLE_EINTR(write(fd.get(), &description, sizeof(description)));
  if (HANDLE_EINTR(ioctl(fd.get(), UI_DEV_CREATE)) < 0) {
    PLOG(ERROR) << "ioctl ui_dev_create";
    return -1;
  }

  const pid_t child = fork();
  if (child == 0) {
    // Detached from the caller: no session, no terminal, no standard streams that would keep a
    // reader of the tool's output waiting for the lifetime.
    setsid();
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, STDIN_FILENO);
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
      if (null_fd > STDERR_FILENO) close(null_fd);
    }
    base::PlatformThread::Sleep(base::Seconds(lifetime));
    _exit(0);
  }
  // Listeners need a moment to pick the new device up.
  base::PlatformThread::Sleep(kSettleTime);
  return fd.release();
}

void WriteEvent(int fd, int type, int code, int value) {
  struct input_event event;
  memset(&event, 0, sizeof(event));
  event.type = static_cast<__u16>(type);
  event.code = static_cast<__u16>(code);
  event.value = value;
  (void)HANDLE_EINTR(write(fd, &event, sizeof(event)));
}

}  // namespace

int main(int argc, char* argv[]) {
  standard_streams::keep_standard_streams();
  DEFINE_string(code, "", "Input event type to inject (one of tablet, lid)");
  DEFINE_int32(value, -1, "Input event value to inject (0 is off, 1 is on)");
  DEFINE_bool(create_dev, false, "Create device if no device supports wanted input event");
  DEFINE_int32(dev_lifetime, 300, "Lifetime (in seconds) of created device");
  vantle::FlagHelper::Init(argc, argv, "Inject input events to voltaird.\n");

  int code;
  if (FLAGS_code == "lid") {
    code = SW_LID;
  } else if (FLAGS_code == "tablet") {
    code = SW_TABLET_MODE;
  } else {
    LOG(ERROR) << "--code=<tablet|lid>";
    return EXIT_FAILURE;
  }
  if (FLAGS_value != 0 && FLAGS_value != 1) {
    LOG(ERROR) << "--value=<0|1>";
    return EXIT_FAILURE;
  }

  base::ScopedFD device(FindDevice(code));
  if (!device.is_valid()) {
    if (!FLAGS_create_dev) {
      LOG(ERROR) << "No supported input device, try --create_dev";
      return EXIT_FAILURE;
    }
    device.reset(CreateDevice(code, FLAGS_dev_lifetime));
    if (!device.is_valid()) {
      LOG(ERROR) << "Failed to create device";
      return EXIT_FAILURE;
    }
  }
  WriteEvent(device.get(), EV_SW, code, FLAGS_value);
  WriteEvent(device.get(), EV_SYN, SYN_REPORT, 0);
  return EXIT_SUCCESS;
}
