/*
 * Runs listUSBIds against a stub lsusb placed in a temporary working directory, and checks the
 * records it builds from the stub's output. Each listing line is split at its single colon into
 * vendor and product id. The name comes from the iProduct output, keeping only the text after the
 * last digit and blank. Each test first sets what the stub prints, then calls listUSBIds. The
 * fixture's member order matters because later members are built from dir_'s path.
 */
#include "cmd/quorvel/usb_listing.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "stub_lsusb.h"
#include "support/test_support.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

class UsbListingTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  // Members initialize in declaration order, so the directory exists before the chdir and the stub
  // use its path. They are destroyed in reverse, so cd_ ends before dir_ goes away.
  testsupport::ScopedChdir cd_{dir_.Path()};
  agenttest::StubLsusb lsusb_{dir_.Path()};
};

TEST_F(UsbListingTest, ListsEachDeviceWithItsProductName) {
  lsusb_.Devices("1d6b:0002\tEHCI Host Controller\n1a2b:3c4d\tPrinter 80 mm\n0dd4:0186\tCash Drawer\nabcd:0001\t-\n");
  auto devices = listUSBIds();
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[0].VendorId, "1d6b");
  EXPECT_EQ(devices[0].ProductId, "0002");
  EXPECT_EQ(devices[0].Name, "EHCI Host Controller");
  // Only what follows the last digit and blank is kept.
  EXPECT_EQ(devices[1].Name, "mm");
  EXPECT_EQ(devices[2].VendorId, "0dd4");
  EXPECT_EQ(devices[2].ProductId, "0186");
  EXPECT_EQ(devices[2].Name, "Cash Drawer");
  // No iProduct line: empty name, still listed.
  EXPECT_EQ(devices[3].Name, "");
}

TEST_F(UsbListingTest, TwoDevicesWithTheSameIdsGiveTwoRecordsNamedByBothLines) {
  lsusb_.Devices("1a2b:3c4d\tFirst\n1a2b:3c4d\tSecond\n");
  auto devices = listUSBIds();
  ASSERT_EQ(devices.size(), 2u);
  // Both records carry the same ids, so the name lookup by ids matches both stub lines. Each
  // record gets both iProduct lines, joined by a newline.
  EXPECT_EQ(devices[0].Name, "First\nSecond");
  EXPECT_EQ(devices[1].Name, "First\nSecond");
}

TEST_F(UsbListingTest, ListingLinesThatDoNotSplitIntoTwoAreSkipped) {
  lsusb_.Listing(
      "Bus 001 Device 002: ID 1a2b:3c4d Acme\n"  // reduced by sed to 1a2b:3c4d
      "no colon here\n"
      "a:b:c\n"
      " left : right \n"  // left unchanged by sed: one colon, untrimmed ids
      "Bus 002 Device 001: ID 1D6B:0002 upper case is not reduced\n"
      "\n");
  auto devices = listUSBIds();
  // Only two of the six lines split into exactly two parts. "no colon here", "a:b:c", the
  // upper-case line that sed leaves with two colons, and the empty line are all dropped.
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].VendorId, "1a2b");
  EXPECT_EQ(devices[0].ProductId, "3c4d");
  EXPECT_EQ(devices[1].VendorId, " left ");
  EXPECT_EQ(devices[1].ProductId, " right ");
}

TEST_F(UsbListingTest, IdsFromTheListingCannotRunCommands) {
  lsusb_.Listing("x;touch injected;:$(touch injected2)\n");
  auto devices = listUSBIds();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].VendorId, "x;touch injected;");
  EXPECT_EQ(devices[0].Name, "");
  // Neither file appears, so the shell characters in the ids reached the name command as plain
  // text.
  EXPECT_FALSE(fs::exists(dir_.Path() / "injected"));
  EXPECT_FALSE(fs::exists(dir_.Path() / "injected2"));
  // Each id is wrapped in single quotes, which keeps any shell characters inside it literal.
  EXPECT_EQ(usbNameCommand("1a2b", "3c4d"), "lsusb -v -d '1a2b':'3c4d' | grep iProduct | sed 's/.*[0-9] //'");
}

TEST_F(UsbListingTest, WithoutLsusbTheListingIsEmpty) {
  lsusb_.Devices("1a2b:3c4d\tPrinter\n");
  std::string oldPath = getenv("PATH");
  // bash and sed stay reachable, lsusb does not.
  fs::create_directories(dir_.Path() / "bin");
  for (const char* tool : {"bash", "sed", "grep"}) {
    fs::create_symlink(fs::path("/usr/bin") / tool, dir_.Path() / "bin" / tool);
  }
  // PATH now holds only the three symlinks, so lsusb cannot be found and no device records come
  // back.
  setenv("PATH", (dir_.Path() / "bin").c_str(), 1);
  auto devices = listUSBIds();
  // PATH is restored before the assertion, so a failing expectation does not leave the rest of the
  // process with the reduced PATH.
  setenv("PATH", oldPath.c_str(), 1);
  EXPECT_TRUE(devices.empty());
}

}  // namespace
}  // namespace agent
