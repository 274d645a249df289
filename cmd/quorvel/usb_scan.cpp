/*
 * Lists the USB bus, checks devices against the allow list and runs three passes over peripherals.
 * The scan pass and the peripheral walk both type each admitted record as HID or LP, as IsHID
 * decides. The scan registers unlisted devices and reloads the settings. The walk rebuilds records
 * from settings keys and hands present, unserved ones to registeredPeripheral, which registers
 * them when needed and starts a serving task. Settings are read through CurrentConfig at each use.
 */
#include "cmd/quorvel/usb_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <mutex>

#include "cmd/quorvel/enrolment.h"
#include "cmd/quorvel/settings_store.h"
#include "cmd/quorvel/shared_state.h"
#include "common/log.h"
#include "common/process.h"

namespace agent {
namespace {

std::vector<std::string> splitAll(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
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
  size_t begin = text.find_first_not_of(space);
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(space);
  return text.substr(begin, end - begin + 1);
}

// The whole file, or false when it cannot be opened or read (a directory too).
bool readWholeFile(const char* path, std::string& content) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  for (;;) {
    // A read interrupted by a signal is retried; any other error closes the file and gives false.
    // Content is appended, so callers pass an empty string.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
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
    if (ids.size() != 2) continue;
    devices.push_back(UsbDevice{ids[0], ids[1], ""});
  }
  return devices;
}

std::vector<UsbDevice> listUSBIds() {
  auto [listing, err] = common::RunProcess({"bash", "-c", std::string(usbListCommand)}, true);
  if (err || !listing.Succeeded()) return {};
  std::vector<UsbDevice> devices = parseUSBListing(listing.output);
  // One name command per device; a failure leaves that Name empty.
  for (auto& device : devices) {
    auto [name, nameErr] = common::RunProcess({"bash", "-c", usbNameCommand(device.VendorId, device.ProductId)}, true);
    if (!nameErr && name.Succeeded()) device.Name = trimSpace(name.output);
  }
  return devices;
}

bool isAllowedVidPid(const std::string& vidPid) {
  std::string content;
  // A missing or unreadable file admits every device, and the substring test means that a file
  // holding "1d6b:00021" also admits "1d6b:0002".
  if (!readWholeFile(std::string(allowListFile).c_str(), content)) return true;
  return content.find(vidPid) != std::string::npos;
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
    p.Name = device.Name;
    out.push_back(std::move(p));
  }
  return out;
}

bool isAllowedPeripheral(peripheral::Peripheral p) { return isAllowedVidPid(p.GetVidPid()); }

bool isRegistered(const peripheral::Peripheral& p, quorvel::Config config) {
  const std::string key = p.GetKey();
  for (const auto& entry : config.Peripherals) {
    // Exact comparison against each entry; an empty list gives false.
    if (entry == key) return true;
  }
  return false;
}

void scanUSBPeripherals() {
  // The bus is listed once, but the settings are read again at each CurrentConfig call inside the
  // loop.
  for (const auto& listed : listUSBDevices(CurrentConfig())) {
    peripheral::Peripheral p = listed;
    if (!isAllowedPeripheral(p)) continue;
    if (p.IsHID()) {
      p.SetDeviceHID();
    } else {
      p.SetDeviceLP();
    }
    // A device IsRegistered accepts, or any device while isAuthed is false, is only typed; a
    // registration error skips the settings update without a log.
    if (p.IsRegistered(CurrentConfig()) || !isAuthed()) continue;
    auto [reply, err] = p.RegisterDevice(CurrentConfig());
    if (err) continue;
    addPeripheralKeyAndReload(p);
  }
}

void addRegisteredPeripherals() {
  // A copy of the list, so the walk goes over the entries as they stood at its start.
  const auto entries = CurrentConfig().Peripherals;
  for (const auto& entry : entries) {
    // A key is two ids of 4 characters; anything shorter cannot be split.
    if (entry.size() < 8) continue;
    // Only the first 8 characters count: "1d6b0002" gives vendor "1d6b" and product "0002".
    auto p = createPeripheral(CurrentConfig().QuorvelId, entry.substr(0, 4), entry.substr(4, 4));
    if (!isAllowedPeripheral(p)) continue;
    if (p.IsHID()) {
      auto [typed, err] = p.SetDeviceHID();
      if (err) {
        common::Log(err);
        return;
      }
    } else {
      p.SetDeviceLP();
    }
    if (!p.IsConnected()) continue;
    auto conn = currentConn();
    // A queue that already has a consumer on the current connection is left alone; with no
    // connection the peripheral still goes on, and registeredPeripheral returns early.
    if (conn && p.IsConnectedToMessageQueue(*conn)) continue;
    registeredPeripheral(p);
  }
}

void registeredPeripheral(peripheral::Peripheral& p) {
  // All three states and a connection must hold; otherwise it returns without a log.
  if (!isOnline() || !isActivated() || !isConnected()) return;
  auto conn = currentConn();
  if (!conn) return;
  if (!isRegistered(p, CurrentConfig())) {
    auto [reply, err] = p.RegisterDevice(CurrentConfig());
    if (err) {
      common::Log(err);
      return;
    }
    addPeripheralKey(p);
  }
  // The lambda holds its own copy of the record, so the serving task does not depend on the
  // caller's p staying alive.
  startServingTask(conn, p.GetQueue(), [served = p](const std::string& body) { return served.Action(body); });
}

}  // namespace agent
