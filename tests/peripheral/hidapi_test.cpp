// The real hidapi (libusb back end) on whatever machine runs the tests. The
// ids and the path the tests use are picked so that no attached HID
// interface has them, whatever is plugged in; where an id of 0 matches any
// attached interface, the expectation is what the real enumeration finds.
// Every operation on an absent device fails the way the agent expects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/hex.h"
#include "peripheral/hid.h"
#include "peripheral/peripheral.h"
#include "peripheral_fixtures.h"
#include "support/test_support.h"

namespace {

using peripheraltest::Record;

// Every HID interface the real back end finds now.
std::vector<peripheral::DeviceInfo> attached() { return peripheral::NewHidapiBackend()->Enumerate(0, 0); }

std::string idText(std::uint16_t id) {
  std::string out;
  common::AppendHexByte(out, static_cast<unsigned char>(id >> 8));
  common::AppendHexByte(out, static_cast<unsigned char>(id & 0xFF));
  return out;
}

// A vendor id, as a record holds it, that no attached interface has. 1a2b
// unless something attached has that one.
std::string absentVendor() {
  const auto devices = attached();
  std::uint16_t vendor = 0x1a2b;
  while (vendor == 0 || std::any_of(devices.begin(), devices.end(),
                                    [vendor](const peripheral::DeviceInfo& d) { return d.VendorID == vendor; })) {
    ++vendor;
  }
  return idText(vendor);
}

// A path of the libusb back end's form that no attached interface has.
std::string absentPath() {
  const auto devices = attached();
  for (int port = 1;; ++port) {
    const std::string path = "1-" + std::to_string(port) + ":1.0";
    if (std::none_of(devices.begin(), devices.end(), [&path](const peripheral::DeviceInfo& d) { return d.Path == path; })) {
      return path;
    }
  }
}

TEST(RealHidapi, LookupFindsNothing) {
  const std::string vendor = absentVendor();
  auto p = Record(7, vendor, "3c4d");
  auto [info, err] = p.HIDInfo();
  EXPECT_EQ(err.Text(), "can't find hid. vendor id: " + vendor);
  EXPECT_EQ(info, peripheral::DeviceInfo{});
  EXPECT_FALSE(p.IsHID());
  // Zeros match any id: a HID exactly when anything at all is attached.
  const bool anyAttached = !attached().empty();
  EXPECT_EQ(Record(7, "0000", "0000").IsHID(), anyAttached);
}

TEST(RealHidapi, SetDeviceHIDFindsNothing) {
  auto p = Record(7, absentVendor(), "3c4d");
  p.Name = "keep";
  auto [typed, err] = p.SetDeviceHID();
  EXPECT_FALSE(typed);
  EXPECT_EQ(err.Text(), "device not found");
  EXPECT_FALSE(p.IsCashDrawer);
  EXPECT_EQ(p.Name, "keep");
}

TEST(RealHidapi, DrawerOperationsLogTheLookupFailure) {
  const std::string vendor = absentVendor();
  const std::string lookupError = "can't find hid. vendor id: " + vendor;
  auto p = Record(7, vendor, "3c4d");
  p.IsCashDrawer = true;
  testsupport::LogCapture log;
  auto [opened, openErr] = p.CashDrawerOpen("open");
  auto [status, statusErr] = p.CashDrawerStatus("status");
  EXPECT_EQ(opened, "");
  EXPECT_EQ(status, "");
  EXPECT_EQ(openErr.Text(), lookupError);
  EXPECT_EQ(statusErr.Text(), lookupError);
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Finding HID error:  " + lookupError + "\n",
                                                      "Finding HID error:  " + lookupError + "\n"}));
}

TEST(RealHidapi, OpeningANonexistentPathFails) {
  auto [device, err] = peripheral::hidOpen(absentPath());
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(err.Text(), "hidapi: failed to open device");
}

}  // namespace
