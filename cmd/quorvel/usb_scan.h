#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "peripheral/peripheral.h"
#include "quorvel/config.h"

// The USB bus as `lsusb` lists it, the allow list, and the serving of
// peripheral queues: the scan pass and the peripheral walk of the state
// check (main task), and registeredPeripheral, which the walk and the
// hot-plug task both call.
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

// The devices of a listing's output: every line that splits into exactly two
// parts at ":", the parts taken unchanged as the two ids; names left empty.
std::vector<UsbDevice> parseUSBListing(const std::string& listing);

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

// A new, untyped record with the appliance id and the two ids.
peripheral::Peripheral createPeripheral(quorvel::QuorvelId quorvelId, const std::string& vendorId,
                                        const std::string& productId);

// The bus listing as untyped records named by their product text.
std::vector<peripheral::Peripheral> listUSBDevices(quorvel::Config config);

// isAllowedVidPid of the record's "vendor:product".
bool isAllowedPeripheral(peripheral::Peripheral p);

// Whether the record's key is an entry of config.Peripherals.
bool isRegistered(const peripheral::Peripheral& p, quorvel::Config config);

// The scan pass: lists the bus and types every admitted device; once a
// token is present, registers each whose key is not listed, adds the key to
// the settings file and reloads the settings. Logs nothing of its own.
void scanUSBPeripherals();

// The peripheral walk: for each entry of the settings' list (entries shorter
// than 8 characters are skipped), an admitted, present peripheral whose
// queue has no consumer goes to registeredPeripheral. A failed HID typing is
// logged and ends the walk.
void addRegisteredPeripherals();

// When the cloud answers, the appliance is enrolled and attached and the
// broker connection exists: registers the peripheral when its key is not
// listed (a failure is logged and ends here) and starts a serving task for
// its queue, whether or not the queue has a consumer, unless a live serving
// task of this process serves it already. Thread-safe.
void registeredPeripheral(peripheral::Peripheral& p);

}  // namespace agent
