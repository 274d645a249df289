#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "peripheral/peripheral.h"
#include "quorvel/config.h"

// The USB bus as `lsusb` lists it, and the records made from it. Nothing
// here keeps state: every function is safe on any thread, and those that run
// commands block until the commands end.
namespace agent {

// The bus listing, reduced by sed to "vvvv:pppp" lines.
inline constexpr std::string_view usbListCommand =
    R"(lsusb | sed -e 's/.*ID \([a-f0-9]\+:[a-f0-9]\+\).*/\1/g')";

// One device of the listing: the two ids as the line gave them and the
// product text of `lsusb -v` (empty when none).
struct UsbDevice {
  std::string VendorId;
  std::string ProductId;
  std::string Name;
};

// The devices of a listing's output: every line that splits into exactly two
// parts at ":", the parts taken unchanged as the two ids; names left empty.
std::vector<UsbDevice> parseUSBListing(const std::string& listing);

// Runs the listing through `bash -c` and, for every line that splits into
// exactly two parts at ":", the name command. A listing that cannot be run
// or fails gives an empty list; nothing is logged.
std::vector<UsbDevice> listUSBIds();

// The name command for one device, with both ids quoted for the shell.
std::string usbNameCommand(const std::string& vendorId, const std::string& productId);

// A new, untyped record with the appliance id and the two ids: the record of
// a listed device, of a settings entry and of a hot-plug event alike.
peripheral::Peripheral createPeripheral(quorvel::QuorvelId quorvelId, const std::string& vendorId,
                                        const std::string& productId);

// The bus listing as untyped records named by their product text.
std::vector<peripheral::Peripheral> listUSBDevices(quorvel::Config config);

}  // namespace agent
