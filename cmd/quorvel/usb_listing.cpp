/*
 * Lists the USB bus through shell commands. The reduced lsusb listing is split into vendor and
 * product ids, and one name command runs for each listed device. The results become untyped
 * peripheral records that carry the appliance id.
 */
#include "cmd/quorvel/usb_listing.h"

#include "common/process.h"

namespace agent {
namespace {

std::vector<std::string> splitAll(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Every separator starts a new part: "a::b" at ':' gives "a", "" and "b", and the empty text
  // gives one empty part.
  for (;;) {
    size_t end = text.find(sep, start);
    if (end == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string trimSpace(const std::string& text) {
  constexpr const char* space = " \t\n\r\v\f";
  // Text that is empty or all space gives the empty text.
  size_t begin = text.find_first_not_of(space);
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(space);
  return text.substr(begin, end - begin + 1);
}

}  // namespace

std::string usbNameCommand(const std::string& vendorId, const std::string& productId) {
  // The ids come from the bus listing unchecked; quoting keeps them one word each.
  return "lsusb -v -d " + common::ShellQuote(vendorId) + ":" + common::ShellQuote(productId) +
         " | grep iProduct | sed 's/.*[0-9] //'";
}

std::vector<UsbDevice> parseUSBListing(const std::string& listing) {
  std::vector<UsbDevice> devices;
  for (const auto& line : splitAll(listing, '\n')) {
    auto ids = splitAll(line, ':');
    // The listing's final newline gives an empty line, which is one part and so skipped; a line
    // that sed left unchanged is skipped too unless it holds exactly one ':'.
    if (ids.size() != 2) continue;
    devices.push_back(UsbDevice{ids[0], ids[1], ""});
  }
  return devices;
}

std::vector<UsbDevice> listUSBIds() {
  auto [listing, err] = common::RunProcess({"bash", "-c", std::string(usbListCommand)}, true);
  if (err || !listing.Succeeded()) return {};
  std::vector<UsbDevice> devices = parseUSBListing(listing.output);
  for (auto& device : devices) {
    // One process per device; a name command that cannot run or fails leaves that device's Name
    // empty.
    auto [name, nameErr] = common::RunProcess({"bash", "-c", usbNameCommand(device.VendorId, device.ProductId)}, true);
    if (!nameErr && name.Succeeded()) device.Name = trimSpace(name.output);
  }
  return devices;
}

peripheral::Peripheral createPeripheral(quorvel::QuorvelId quorvelId, const std::string& vendorId,
                                        const std::string& productId) {
  peripheral::Peripheral p;
  p.QuorvelId = quorvelId;
  p.VendorId = vendorId;
  p.ProductId = productId;
  return p;
}

std::vector<peripheral::Peripheral> listUSBDevices(quorvel::Config config) {
  std::vector<peripheral::Peripheral> out;
  for (auto& device : listUSBIds()) {
    auto p = createPeripheral(config.QuorvelId, device.VendorId, device.ProductId);
    // Besides the ids, the product text is the only field carried over.
    p.Name = device.Name;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace agent
