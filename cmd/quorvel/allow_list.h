#pragma once

#include <string>
#include <string_view>

#include "peripheral/peripheral.h"

// The allow list: which USB devices the scan pass and the peripheral walk
// may use (hot-plug events do not consult it). Read anew at every test, so
// safe on any thread.
namespace agent {

// The allow list in the working directory.
inline constexpr std::string_view allowListFile = "allowed_peripherals.txt";

// Whether the allow list admits "vendor:product": a plain, case-sensitive
// substring test over the whole file. Without a readable file every device
// is admitted.
bool isAllowedVidPid(const std::string& vidPid);

// isAllowedVidPid of the record's "vendor:product".
bool isAllowedPeripheral(peripheral::Peripheral p);

}  // namespace agent
