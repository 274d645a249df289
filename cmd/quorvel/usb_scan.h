#pragma once

#include <string>
#include <string_view>
#include <vector>

// The USB bus as `lsusb` lists it, and the allow list.
namespace agent {

// The bus listing, reduced by sed to "vvvv:pppp" lines.
inline constexpr std::string_view usbListCommand =
    R"(lsusb | sed -e 's/.*ID \([a-f0-9]\+:[a-f0-9]\+\).*/\1/g')";

// The allow list in the working directory.
inline constexpr std::string_view allowListFile = "allowed_peripherals.txt";

// One device of the listing: the two ids as the line gave them and the
// product text of `lsusb -v` (empty when none).
struct UsbDevice {
  std::string VendorId;
  std::string ProductId;
  std::string Name;
};

// Runs the listing through `bash -c` and, for every line that splits into
// exactly two parts at ":", the name command. A listing that cannot be run
// or fails gives an empty list; nothing is logged. Blocks until the commands end.
std::vector<UsbDevice> listUSBIds();

// The name command for one device, with both ids quoted for the shell.
std::string usbNameCommand(const std::string& vendorId, const std::string& productId);

// Whether the allow list admits "vendor:product": a plain, case-sensitive
// substring test over the whole file, read anew at every call. Without a
// readable file every device is admitted.
bool isAllowedVidPid(const std::string& vidPid);

}  // namespace agent
