// The real hidapi (libusb back end) on a machine without a USB bus: nothing
// is ever found, and every operation fails the way the agent expects.
#include <gtest/gtest.h>

#include "peripheral/peripheral.h"
#include "peripheral_fixtures.h"
#include "support/test_support.h"

namespace {

using peripheraltest::Record;

TEST(RealHidapi, LookupFindsNothing) {
  auto p = Record(7, "1a2b", "3c4d");
  auto [info, err] = p.HIDInfo();
  EXPECT_EQ(err.Text(), "can't find hid. vendor id: 1a2b");
  EXPECT_EQ(info, peripheral::DeviceInfo{});
  EXPECT_FALSE(p.IsHID());
  // Zeros match any id; there is still nothing.
  EXPECT_FALSE(Record(7, "0000", "0000").IsHID());
}

TEST(RealHidapi, SetDeviceHIDFindsNothing) {
  auto p = Record(7, "1a2b", "3c4d");
  p.Name = "keep";
  auto [typed, err] = p.SetDeviceHID();
  EXPECT_FALSE(typed);
  EXPECT_EQ(err.Text(), "device not found");
  EXPECT_FALSE(p.IsCashDrawer);
  EXPECT_EQ(p.Name, "keep");
}

TEST(RealHidapi, DrawerOperationsLogTheLookupFailure) {
  auto p = Record(7, "1a2b", "3c4d");
  p.IsCashDrawer = true;
  testsupport::LogCapture log;
  auto [opened, openErr] = p.CashDrawerOpen("open");
  auto [status, statusErr] = p.CashDrawerStatus("status");
  EXPECT_EQ(opened, "");
  EXPECT_EQ(status, "");
  EXPECT_EQ(openErr.Text(), "can't find hid. vendor id: 1a2b");
  EXPECT_EQ(statusErr.Text(), "can't find hid. vendor id: 1a2b");
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Finding HID error:  can't find hid. vendor id: 1a2b\n",
                                                      "Finding HID error:  can't find hid. vendor id: 1a2b\n"}));
}

TEST(RealHidapi, OpeningANonexistentPathFails) {
  auto [device, err] = peripheral::hidOpen("1-1:1.0");
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(err.Text(), "hidapi: failed to open device");
}

}  // namespace
