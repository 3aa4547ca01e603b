/*
 * Names the built-in collectors and chooses between the embedded configuration and a file. Both
 * texts go through parse_config, so a mistake in the embedded one appears as a run-time error, not
 * at compile time. A file replaces the embedded configuration as a whole; nothing is merged.
 */
#include "config.h"

#include "utils/files.h"
#include "utils/strings.h"

namespace inspection {

// These names must match kBuiltInNames in config_reader.cc, where a name's index selects the entry
// of kBuiltInCollectorKinds. A new kind therefore has to be added to the enum, to both arrays in
// the same position, and here. Leaving out a default case lets compilers warn about a forgotten
// one.
std::string_view builtin_collector_name(BuiltInCollectorKind kind) {
  switch (kind) {
    case BuiltInCollectorKind::PartitionTable: return "partition_table";
    case BuiltInCollectorKind::ReleaseImageInfo: return "release_image_info";
    case BuiltInCollectorKind::SigningKeys: return "signing_keys";
    case BuiltInCollectorKind::QbdData: return "qbd_data";
    case BuiltInCollectorKind::DeviceApRoHash: return "device_ap_ro_hash";
    case BuiltInCollectorKind::ReleaseImageStatefulPartition: return "release_image_stateful_partition";
    case BuiltInCollectorKind::RoQmvvdBoardId: return "ro_qmvvd_board_id";
  }
  // Reached only for a value that is none of the enumerators.
  return {};
}

const std::string_view DEFAULT_CONFIG = R"json({
  "ro_vpd": {
    "DataFiles": {
      "root": "/sys/firmware/vpd/ro",
      "read_content": true
    }
  },
  "rw_vpd": {
    "DataFiles": {
      "root": "/sys/firmware/vpd/rw",
      "read_content": true
    }
  },
  "release_image_stateful_partition": {
    "BuiltInCollector": "release_image_stateful_partition"
  },
  "tpm_version": {
    "DataCommand": {
      "cmd": "tpm_version",
      "parser": {
        "type": "DictParser",
        "delimiter": ":"
      }
    }
  },
  "qmv_capabilities": {
    "DataCommand": {
      "cmd": "qmvtool",
      "args": ["-a", "-I", "-M"],
      "parser": {
        "type": "DictParser",
        "delimiter": "="
      }
    }
  },
  "qmv_board_id": {
    "DataCommand": {
      "cmd": "qmvtool",
      "args": ["-a", "-i", "-M"],
      "parser": {
        "type": "DictParser",
        "delimiter": "="
      }
    }
  },
  "qmv_firmware_version": {
    "DataCommand": {
      "cmd": "qmvtool",
      "args": ["-a", "-f", "-M"],
      "parser": {
        "type": "DictParser",
        "delimiter": "="
      }
    }
  },
  "aprov_status": {
    "DataCommand": {
      "cmd": "qmvtool",
      "args": ["-a", "-B"]
    }
  },
  "ro_qmvvd_board_id": {
    "BuiltInCollector": "ro_qmvvd_board_id"
  },
  "tavrsystem": {
    "DataCommand": {
      "cmd": "tavrsystem",
      "parser": {
        "type": "DictParser",
        "delimiter": "=",
        "comment_mark": "#"
      }
    }
  },
  "ap_write_protect": {
    "DataCommand": {
      "cmd": "fwforge",
      "args": ["flash", "--wp-status", "--ignore-hw"],
      "parser": {
        "type": "RegexParser",
        "pattern": "WP status: (?P<status>enabled|disabled)"
      }
    }
  },
  "ec_write_protect": {
    "DataCommand": {
      "cmd": "mcuprobe",
      "args": ["flashprotect"],
      "parser": {
        "type": "RegexParser",
        "pattern": "Flash protect flags: (?P<flags>0x\\d+.*)"
      }
    }
  },
  "factory_instal_shim_version": {
    "DataCommand": {
      "cmd": "cat",
      "args": ["/etc/lsb-release"],
      "parser": {
        "type": "DictParser",
        "delimiter": "="
      }
    }
  },
  "partition_table": {
    "BuiltInCollector": "partition_table"
  },
  "release_image_info": {
    "BuiltInCollector": "release_image_info"
  },
  "signing_keys": {
    "BuiltInCollector": "signing_keys"
  },
  "qbd_data": {
    "BuiltInCollector": "qbd_data"
  },
  "tpm_status": {
    "DataCommand": {
      "cmd": "ambrick_client",
      "args": ["--status"],
      "parser": {
        "type": "DictParser",
        "delimiter": ":"
      }
    }
  },
  "qmv_ap_ro_hash": {
    "DataCommand": {
      "cmd": "qmvtool",
      "args": ["-a", "-A"],
      "parser": {
        "type": "DictParser",
        "delimiter": ":"
      }
    }
  },
  "device_ap_ro_hash": {
    "BuiltInCollector": "device_ap_ro_hash"
  }
})json";

Result<FaiConfig> load_config(const std::optional<std::string>& path) {
  // Only an absent path selects the embedded text; an empty string is still taken as a file name.
  if (!path) return parse_config(DEFAULT_CONFIG);
  auto text = read_text_file(*path, {.max_size = kMaxConfigSize});
  // A read error is passed on as it is. Errors from parse_config give a line and column but not
  // the file's path, so a caller that wants the path in the message has to add it.
  if (!text) return std::move(text).error();
  return parse_config(*text);
}

}  // namespace inspection
