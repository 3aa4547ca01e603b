// The carrier ids the modules report, turned into the carrier UUIDs the modem firmware daemon uses.
#ifndef MODEM_COMMON_HELPER_CARRIER_TABLE_H_
#define MODEM_COMMON_HELPER_CARRIER_TABLE_H_

#include <string>

namespace modem {

// The UUID of the carrier id as captured from the module's reply (compared as text: "16" and
// "016" differ); "generic" for an id not in the table.
std::string CarrierIdToUuid(const std::string& carrier_id);

}  // namespace modem

#endif  // MODEM_COMMON_HELPER_CARRIER_TABLE_H_
