/*
 * Types a peripheral record as a receipt printer or, through HID enumeration, as a cash drawer,
 * and derives its queue, key and id texts. Ids are hexadecimal strings that parseId reads at each
 * lookup, while the derived texts use them as given. Presence is checked by running lsusb.
 */
#include "peripheral/peripheral.h"

#include <algorithm>

#include "common/hex.h"
#include "common/log.h"
#include "common/process.h"

namespace peripheral {
namespace {

// Both ids as numbers; the product id is not read when the vendor id fails.
std::pair<std::pair<std::uint16_t, std::uint16_t>, common::Error> parseIds(const Peripheral& p) {
  auto [vendor, verr] = parseId(p.VendorId);
  if (verr) return {{0, 0}, verr};
  auto [product, perr] = parseId(p.ProductId);
  if (perr) return {{0, 0}, perr};
  return {{vendor, product}, common::Error()};
}

}  // namespace

std::pair<std::uint16_t, common::Error> parseId(const std::string& id) {
  if (id.empty()) return {0, common::Error("parsing id " + common::Quote(id) + ": invalid syntax")};
  std::uint32_t value = 0;
  bool tooBig = false;
  for (char c : id) {
    int d = common::HexDigitValue(c);
    if (d < 0) return {0, common::Error("parsing id " + common::Quote(id) + ": invalid syntax")};
    if (!tooBig) {
      // Digits stop accumulating once the value passes FFFF, but scanning goes on, so a later bad
      // character still reports invalid syntax. For example, "10000" is out of range and "10000z"
      // is invalid syntax. Leading zeros are accepted: "0001" gives 1.
      value = value * 16 + static_cast<std::uint32_t>(d);
      if (value > 0xFFFF) tooBig = true;
    }
  }
  if (tooBig) return {0, common::Error("parsing id " + common::Quote(id) + ": value out of range")};
  return {static_cast<std::uint16_t>(value), common::Error()};
}

void Peripheral::SetDeviceLP() {
  TypeIndicator = receiptPrinterType;
  IsCashDrawer = false;
  CanPrint = true;
}

std::pair<bool, common::Error> Peripheral::SetDeviceHID() {
  auto [ids, err] = parseIds(*this);
  if (err) return {false, err};
  // An id of 0 matches any id, so "0" as both ids types the record from whichever interface comes
  // first.
  auto list = hidEnumerate(ids.first, ids.second);
  if (list.empty()) return {false, common::Error("device not found")};
  Device = list.front();
  Name = Device.Product;
  TypeIndicator = cashDrawerType;
  CanPrint = false;
  IsCashDrawer = true;
  return {true, common::Error()};
}

std::pair<DeviceInfo, common::Error> Peripheral::HIDInfo() const {
  auto [ids, err] = parseIds(*this);
  if (err) return {DeviceInfo{}, err};
  auto list = hidEnumerate(ids.first, ids.second);
  // The text as the agent has always given it, the full stop included.
  if (list.empty()) return {DeviceInfo{}, common::Error("can't find hid. vendor id: " + VendorId)};
  return {list.front(), common::Error()};
}

bool Peripheral::IsHID() const {
  auto [info, err] = HIDInfo();
  if (err) return false;
  // Also false when the ids do not parse or nothing is found.
  return info.VendorID != 0 && info.ProductID != 0;
}

// Example: QuorvelId 42 with ids "abcd" and "1234" gives "42-abcd-1234"; GetKey gives "abcd1234".
std::string Peripheral::GetQueue() const { return std::to_string(QuorvelId) + "-" + VendorId + "-" + ProductId; }

std::string Peripheral::GetVidPid() const { return VendorId + ":" + ProductId; }

std::string Peripheral::GetKey() const { return VendorId + ProductId; }

bool Peripheral::IsRegistered(quorvel::Config config) const {
  const std::string key = GetKey();
  return std::find(config.Peripherals.begin(), config.Peripherals.end(), key) != config.Peripherals.end();
}

bool Peripheral::IsConnected() const {
  auto [result, err] = common::RunProcess({"lsusb", "-d", VendorId + ":" + ProductId}, true);
  if (err || !result.Succeeded()) return false;
  // After a successful run, only non-empty output means the device is listed.
  return !result.output.empty();
}

}  // namespace peripheral
