// Runs one built-in collector or device helper for the black-box tests and prints its value as JSON on
// standard output, or the error report on standard error with exit status 1.
//   inspection_helpers_probe collect <built-in collector name>
//   inspection_helpers_probe usb_partition | serial_number | model_name
//   inspection_helpers_probe mount <device> [ro]     (prints the new mount point)
//   inspection_helpers_probe unmount <mount point>
#include <sys/mount.h>

#include <iostream>
#include <string>

#include "device_helpers.h"
#include "prelvik/builtin_collectors.h"
#include "utils/files.h"

namespace inspection {
namespace {

Result<nlohmann::json> as_json(Result<std::string> value) {
  if (!value) return std::move(value).error();
  return nlohmann::json(std::move(*value));
}

Result<nlohmann::json> run(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "collect" && argc == 3) {
    for (BuiltInCollectorKind kind : kBuiltInCollectorKinds)
      if (builtin_collector_name(kind) == argv[2]) return run_builtin_collector(kind);
  }
  if (command == "usb_partition") return as_json(get_usb_partition());
  if (command == "serial_number") return as_json(get_serial_number());
  if (command == "model_name") return as_json(get_model_name());
  if (command == "mount" && (argc == 3 || argc == 4)) {
    auto mount_point = make_temp_dir();
    if (!mount_point) return std::move(mount_point).error();
    const unsigned long flags = argc == 4 && std::string(argv[3]) == "ro" ? MS_RDONLY : 0;
    if (auto mounted = mount_partition(argv[2], *mount_point, flags); !mounted) return std::move(mounted).error();
    return nlohmann::json(*mount_point);
  }
  if (command == "unmount" && argc == 3) {
    if (auto unmounted = unmount_partition(argv[2]); !unmounted) return std::move(unmounted).error();
    return nlohmann::json(nullptr);
  }
  return Error("usage: inspection_helpers_probe collect <name> | usb_partition | serial_number | model_name | "
               "mount <device> [ro] | unmount <mount point>");
}

}  // namespace
}  // namespace inspection

int main(int argc, char** argv) {
  auto value = inspection::run(argc, argv);
  if (!value) {
    std::cerr << value.error().report();
    return 1;
  }
  std::cout << value->dump() << '\n';
  return 0;
}
