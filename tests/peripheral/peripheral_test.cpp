/*
 * Tests the peripheral record: the queue, vid:pid and key texts built from its appliance id and
 * two ids, hex id parsing, wide-to-UTF-8 conversion, typing a record as a printer or an HID
 * device, and the lsusb presence check. HID tests swap in a fake back end through ScopedFakeHid.
 * Its shared state records each enumeration as a vendor and product pair and can be told to fail
 * opens, writes and reads. The lsusb tests put a stub first on PATH and read back the argument
 * list it recorded for each call. Throughout, the ids are used exactly as given, with no case
 * folding or trimming.
 */
#include "peripheral/peripheral.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "peripheral/hid.h"
#include "peripheral_fixtures.h"
#include "support/test_support.h"

namespace {

using peripheral::Peripheral;
using peripheraltest::Record;
using peripheraltest::ScopedEnv;
using peripheraltest::ScopedFakeHid;

// Each derived text is plain concatenation of the given strings, with no case change or check. For
// id -7, vendor 1a2b and product 3c4d the queue is -7-1a2b-3c4d. Empty ids give 7--, a lone colon
// and an empty key. The last two rows check both ends of the signed 32-bit range printed in
// decimal.
TEST(PeripheralTexts, DerivedTextsKeepTheIdsAsTheyStand) {
  struct Case {
    quorvel::QuorvelId id;
    std::string vendor, product, queue, vidPid, key;
  };
  for (const auto& c : std::vector<Case>{
           {7, "1a2b", "3c4d", "7-1a2b-3c4d", "1a2b:3c4d", "1a2b3c4d"},
           {-7, "1a2b", "3c4d", "-7-1a2b-3c4d", "1a2b:3c4d", "1a2b3c4d"},
           {7, "1A2B", "3c4d", "7-1A2B-3c4d", "1A2B:3c4d", "1A2B3c4d"},
           {7, "", "", "7--", ":", ""},
           {2147483647, "0001", "0002", "2147483647-0001-0002", "0001:0002", "00010002"},
           {-2147483647 - 1, "a", "b", "-2147483648-a-b", "a:b", "ab"},
       }) {
    auto p = Record(c.id, c.vendor, c.product);
    EXPECT_EQ(p.GetQueue(), c.queue);
    EXPECT_EQ(p.GetVidPid(), c.vidPid);
    EXPECT_EQ(p.GetKey(), c.key);
  }
}

// Membership is an exact string match against Config::Peripherals. A case change, a missing or
// extra last digit and a leading blank all fail, so only the identical entry 1a2b3c4d counts.
TEST(PeripheralTexts, IsRegisteredWantsTheExactKey) {
  auto p = Record(7, "1a2b", "3c4d");
  quorvel::Config config;
  EXPECT_FALSE(p.IsRegistered(config));
  config.Peripherals = {"1A2B3C4D", "1a2b3c4", "1a2b3c4d0", " 1a2b3c4d"};
  EXPECT_FALSE(p.IsRegistered(config));
  config.Peripherals.push_back("1a2b3c4d");
  EXPECT_TRUE(p.IsRegistered(config));
  // An empty key matches only an empty entry.
  auto empty = Record(7, "", "");
  EXPECT_FALSE(empty.IsRegistered(config));
  config.Peripherals.push_back("");
  EXPECT_TRUE(empty.IsRegistered(config));
}

// A fresh record from Record has no type: neither flag is set, the indicator is empty and Device
// is a default DeviceInfo, which the Typing tests then change.
TEST(PeripheralTexts, NewRecordIsUntyped) {
  auto p = Record(7, "1a2b", "3c4d");
  EXPECT_FALSE(p.CanPrint);
  EXPECT_FALSE(p.IsCashDrawer);
  EXPECT_EQ(p.TypeIndicator, "");
  EXPECT_EQ(p.Device, peripheral::DeviceInfo{});
}

// parseId reads hex digits in either case, with any number of leading zeros, and accepts the value
// when it fits 16 bits. So 000000ffff gives 0xffff, while 10000 (0x10000) fails. A 0x prefix, a
// sign, a blank, a separator, a non-hex letter or empty text is an error. The value is compared
// only for accepted rows.
TEST(ParseId, Table) {
  struct Case {
    std::string text;
    bool ok;
    std::uint16_t value;
  };
  for (const auto& c : std::vector<Case>{
           {"1a2b", true, 0x1a2b},
           {"1A2B", true, 0x1a2b},
           {"ffff", true, 0xffff},
           {"0000", true, 0},
           {"0", true, 0},
           {"000000ffff", true, 0xffff},
           {"10000", false, 0},
           {"fffffffffffffffffffff", false, 0},
           {"", false, 0},
           {"0x12", false, 0},
           {"+12", false, 0},
           {"-1", false, 0},
           {" 12", false, 0},
           {"12 ", false, 0},
           {"1_2", false, 0},
           {"g", false, 0},
       }) {
    auto [value, err] = peripheral::parseId(c.text);
    EXPECT_EQ(!err, c.ok) << c.text << " " << err.Text();
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

// wideToUtf8 encodes each code point in one to four bytes; the highest code point U+10FFFF becomes
// F4 8F BF BF. A null pointer and an empty string both give an empty result. A surrogate, a value
// above U+10FFFF or a negative wchar_t empties the whole result rather than dropping just that
// character.
TEST(WideToUtf8, Table) {
  EXPECT_EQ(peripheral::wideToUtf8(nullptr), "");
  EXPECT_EQ(peripheral::wideToUtf8(L""), "");
  EXPECT_EQ(peripheral::wideToUtf8(L"Drawer 1"), "Drawer 1");
  const wchar_t mixed[] = {L'K', 0xF8, 0x20AC, 0x1F5A8, 0};  // K ø € 🖨
  EXPECT_EQ(peripheral::wideToUtf8(mixed), "K\xC3\xB8\xE2\x82\xAC\xF0\x9F\x96\xA8");
  const wchar_t top[] = {0x10FFFF, 0};
  EXPECT_EQ(peripheral::wideToUtf8(top), "\xF4\x8F\xBF\xBF");
  const wchar_t surrogate[] = {L'a', 0xD800, L'b', 0};
  EXPECT_EQ(peripheral::wideToUtf8(surrogate), "");
  const wchar_t tooBig[] = {L'a', 0x110000, 0};
  EXPECT_EQ(peripheral::wideToUtf8(tooBig), "");
  const wchar_t negative[] = {L'a', static_cast<wchar_t>(-1), 0};
  EXPECT_EQ(peripheral::wideToUtf8(negative), "");
}

// SetDeviceLP sets the receipt_printer indicator and CanPrint and clears IsCashDrawer, leaving the
// name and device path alone. The empty enumeration log shows it never asks the HID layer.
TEST(Typing, SetDeviceLPMakesAPrinterAndKeepsNameAndDevice) {
  ScopedFakeHid hid;
  auto p = Record(7, "1a2b", "3c4d");
  p.Name = "Epson - TM";
  p.IsCashDrawer = true;
  p.Device.Path = "keep";
  p.SetDeviceLP();
  EXPECT_EQ(p.TypeIndicator, "receipt_printer");
  EXPECT_TRUE(p.CanPrint);
  EXPECT_FALSE(p.IsCashDrawer);
  EXPECT_EQ(p.Name, "Epson - TM");
  EXPECT_EQ(p.Device.Path, "keep");
  EXPECT_TRUE(hid.state->enumerations.empty());
}

// Two fake interfaces share 1a2b:3c4d. SetDeviceHID enumerates once with the parsed ids, takes the
// first match as Device and its product string as Name, and retypes the record as a cash drawer,
// overriding the earlier indicator and CanPrint. The upper-case vendor text still matches because
// it is parsed to the number 0x1a2b before the lookup.
TEST(Typing, SetDeviceHIDTypesFromTheFirstInterface) {
  ScopedFakeHid hid;
  auto first = hid.AddDevice(0x1a2b, 0x3c4d, "Cash Drawer");
  hid.AddDevice(0x1a2b, 0x3c4d, "Second interface");
  hid.AddDevice(0x9999, 0x3c4d, "Other");
  auto p = Record(7, "1A2B", "3c4d");
  p.Name = "from the event";
  p.TypeIndicator = "HID";
  p.CanPrint = true;
  auto [typed, err] = p.SetDeviceHID();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(typed);
  EXPECT_EQ(p.Device, first);
  EXPECT_EQ(p.Name, "Cash Drawer");
  EXPECT_EQ(p.TypeIndicator, "cash_drawer");
  EXPECT_FALSE(p.CanPrint);
  EXPECT_TRUE(p.IsCashDrawer);
  ASSERT_EQ(hid.state->enumerations.size(), 1u);
  EXPECT_EQ(hid.state->enumerations[0], std::make_pair(std::uint16_t{0x1a2b}, std::uint16_t{0x3c4d}));
  // The ids stay as they were given.
  EXPECT_EQ(p.VendorId, "1A2B");
}

// The interface's product string replaces the name even when it is empty, so a name set elsewhere
// is lost.
TEST(Typing, SetDeviceHIDWithoutProductStringEmptiesTheName) {
  ScopedFakeHid hid;
  hid.AddDevice(0x1a2b, 0x3c4d, "");
  auto p = Record(7, "1a2b", "3c4d");
  p.Name = "from lsusb";
  auto [typed, err] = p.SetDeviceHID();
  ASSERT_TRUE(typed);
  EXPECT_EQ(p.Name, "");
}

// Each failure returns false with an error and leaves the name, indicator, device and drawer flag
// as they were. An unknown product costs one enumeration and fails with device not found. Ids that
// do not parse fail before any enumeration: a 0x prefix, an empty product, or a value over 16
// bits.
TEST(Typing, SetDeviceHIDFailuresLeaveTheRecordAlone) {
  ScopedFakeHid hid;
  hid.AddDevice(0x1a2b, 0x3c4d);
  struct Case {
    std::string vendor, product, error;
    std::size_t enumerations;
  };
  for (const auto& c : std::vector<Case>{
           {"1a2b", "9999", "device not found", 1},
           {"0x1a2b", "3c4d", "", 0},
           {"1a2b", "", "", 0},
           {"10000", "3c4d", "", 0},
       }) {
    // The fake's enumeration log is shared by all cases, so it is reset to count only this case's
    // calls.
    hid.state->enumerations.clear();
    auto p = Record(7, c.vendor, c.product);
    p.Name = "keep";
    p.TypeIndicator = "HID";
    auto before = p;
    auto [typed, err] = p.SetDeviceHID();
    EXPECT_FALSE(typed);
    EXPECT_TRUE(err) << c.vendor << ":" << c.product;
    if (!c.error.empty()) {
      EXPECT_EQ(err.Text(), c.error);
    }
    EXPECT_EQ(hid.state->enumerations.size(), c.enumerations) << c.vendor << ":" << c.product;
    EXPECT_EQ(p.Name, before.Name);
    EXPECT_EQ(p.TypeIndicator, before.TypeIndicator);
    EXPECT_EQ(p.Device, before.Device);
    EXPECT_FALSE(p.IsCashDrawer);
  }
}

// Both ids are invalid hex, yet the error names only the vendor text. This shows the vendor is
// parsed first and its failure returns before the product id is read.
TEST(Typing, VendorParseErrorStopsBeforeTheProductId) {
  auto p = Record(7, "zz", "yy");
  auto [info, err] = p.HIDInfo();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("zz"), std::string::npos) << err.Text();
  EXPECT_EQ(err.Text().find("yy"), std::string::npos) << err.Text();
}

TEST(Typing, HIDInfoAndIsHID) {
  ScopedFakeHid hid;
  auto drawer = hid.AddDevice(0x1a2b, 0x3c4d);
  auto zeroVendor = hid.AddDevice(0, 0x5555);

  auto found = Record(7, "1a2b", "3c4d");
  auto [info, err] = found.HIDInfo();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(info, drawer);
  EXPECT_TRUE(found.IsHID());

  auto missing = Record(7, "1A2B", "9999");
  auto [none, missingErr] = missing.HIDInfo();
  // The missing-device message quotes the vendor text as given, here in upper case, and the
  // returned DeviceInfo is empty.
  EXPECT_EQ(missingErr.Text(), "can't find hid. vendor id: 1A2B");
  EXPECT_EQ(none, peripheral::DeviceInfo{});
  EXPECT_FALSE(missing.IsHID());

  // An id of zeros matches any id; the interface found reports vendor 0.
  auto anyVendor = Record(7, "0000", "5555");
  auto [zero, zeroErr] = anyVendor.HIDInfo();
  ASSERT_FALSE(zeroErr);
  EXPECT_EQ(zero, zeroVendor);
  // IsHID is false even though HIDInfo found an interface, so it depends on more than the lookup's
  // error. SetDeviceHID below accepts the same lookup and types the record.
  EXPECT_FALSE(anyVendor.IsHID());
  // ... while SetDeviceHID still types it.
  auto [typed, typeErr] = anyVendor.SetDeviceHID();
  EXPECT_TRUE(typed);
  EXPECT_TRUE(anyVendor.IsCashDrawer);

  auto badId = Record(7, "1a2b", "0x3c4d");
  EXPECT_TRUE(badId.HIDInfo().second);
  EXPECT_FALSE(badId.IsHID());
}

// Eight threads make 80 calls that mix hidEnumerate and hidOpen. The probe keeps in most the
// highest number of threads inside the back end at once, and its 2 ms sleep widens any overlap. A
// peak of 1 shows the two calls never reach the back end at the same time.
TEST(HidLayer, EnumerationAndOpeningAreSerialised) {
  // A back end that notices when two threads are inside it at once.
  struct Probe : peripheral::HidBackend {
    std::atomic<int> inside{0}, most{0}, calls{0};
    void enter() {
      int now = ++inside;
      int m = most.load();
      // Compare-and-swap loop that raises most to now. On failure m is reloaded, and the loop ends
      // once another thread has stored a value at least as large.
      while (now > m && !most.compare_exchange_weak(m, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --inside;
      ++calls;
    }
    std::vector<peripheral::DeviceInfo> Enumerate(std::uint16_t, std::uint16_t) override {
      enter();
      return {};
    }
    std::unique_ptr<peripheral::HidDevice> Open(const std::string&) override {
      enter();
      return nullptr;
    }
  };
  auto probe = std::make_shared<Probe>();
  // SetHidBackend hands back the previous back end, which is restored after the threads finish so
  // later tests see it.
  auto old = peripheral::SetHidBackend(probe);
  {
    // The jthreads join when this vector leaves the block, so all 80 calls are done before the
    // counters are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 10; ++i) {
          // An even t + i chooses enumeration, so each thread alternates between the two calls and
          // both kinds overlap across threads.
          if ((t + i) % 2 == 0) {
            peripheral::hidEnumerate(1, 2);
          } else {
            peripheral::hidOpen("x");
          }
        }
      });
    }
  }
  peripheral::SetHidBackend(old);
  EXPECT_EQ(probe->calls.load(), 80);
  EXPECT_EQ(probe->most.load(), 1);
}

// hidapi errors carry the hidapi: prefix. A failed open has a fixed message. When the fake has no
// error text, a failed write reports unknown failure; once errorText is set, writes and reads
// report that text.
TEST(HidLayer, ErrorTexts) {
  ScopedFakeHid hid;
  hid.AddDevice(1, 2);
  hid.state->openFails = true;
  auto [none, openErr] = peripheral::hidOpen("fake");
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(openErr.Text(), "hidapi: failed to open device");

  hid.state->openFails = false;
  auto [device, err] = peripheral::hidOpen("fake");
  ASSERT_FALSE(err);
  hid.state->writeResult = -1;
  unsigned char b[1] = {1};
  auto [n, writeErr] = peripheral::hidWrite(*device, b, 1);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(writeErr.Text(), "hidapi: unknown failure");
  hid.state->errorText = "broken pipe";
  auto [n2, writeErr2] = peripheral::hidWrite(*device, b, 1);
  EXPECT_EQ(writeErr2.Text(), "hidapi: broken pipe");
  // DeviceGone makes the next read return -1, which reports the same stored error text as the
  // failed write.
  hid.state->reads.push_back(peripheraltest::ReadStep::DeviceGone());
  auto [r, readErr] = peripheral::hidRead(*device, b, 1);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(readErr.Text(), "hidapi: broken pipe");
}

// --- presence on the USB bus, through a stub lsusb first on PATH ---

TEST(IsConnected, RunsLsusbDirectlyWithTheVidPid) {
  // The stub is steered by the device list and call-record files named in the two variables below.
  // IsConnected runs lsusb -d vid:pid with the ids as given, so the upper-case vendor is not found
  // in the lower-case listing.
  testsupport::TempDir dir;
  peripheraltest::StubPath stub("lsusb", "lsusb");
  testsupport::WriteFile(dir.Path() / "devices", "1a2b:3c4d\tPrinter\n04b8:0e15\tDrawer\n");
  ScopedEnv devices("LSUSB_STUB_DEVICES", (dir.Path() / "devices").string());
  ScopedEnv record("LSUSB_RECORD", (dir.Path() / "calls").string());

  EXPECT_TRUE(Record(7, "1a2b", "3c4d").IsConnected());
  EXPECT_FALSE(Record(7, "1a2b", "9999").IsConnected());
  EXPECT_FALSE(Record(7, "1A2B", "3c4d").IsConnected());

  auto calls = peripheraltest::ReadCalls(dir.Path() / "calls");
  // Three IsConnected calls give three recorded argument lists, in call order.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-d", "1a2b:3c4d"}));
  EXPECT_EQ(calls[2], (std::vector<std::string>{"-d", "1A2B:3c4d"}));
}

// Ids that contain shell syntax reach lsusb as the single argument vid:pid. No file appears in the
// working directory, so no shell parsed them.
TEST(IsConnected, HostileIdsAreOneArgument) {
  testsupport::TempDir dir;
  testsupport::ScopedChdir cd(dir.Path());
  peripheraltest::StubPath stub("lsusb", "lsusb");
  ScopedEnv devices("LSUSB_STUB_DEVICES", "/dev/null");
  ScopedEnv record("LSUSB_RECORD", (dir.Path() / "calls").string());
  auto p = Record(7, "1a2b;touch x", "$(touch y)");
  EXPECT_FALSE(p.IsConnected());
  auto calls = peripheraltest::ReadCalls(dir.Path() / "calls");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-d", "1a2b;touch x:$(touch y)"}));
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "x"));
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "y"));
}

// IsConnected needs both a zero exit and some output. Silent success, output with exit 1, and no
// lsusb on a PATH holding only this directory all give false.
TEST(IsConnected, FalseWhenLsusbPrintsNothingOrIsMissing) {
  testsupport::TempDir dir;
  // Succeeds and prints nothing.
  testsupport::WriteFile(dir.Path() / "lsusb", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(dir.Path() / "lsusb", std::filesystem::perms::owner_all);
  {
    ScopedEnv path("PATH", dir.Path().string());
    EXPECT_FALSE(Record(7, "1a2b", "3c4d").IsConnected());
  }
  // Prints something but fails.
  testsupport::WriteFile(dir.Path() / "lsusb", "#!/bin/sh\necho found\nexit 1\n");
  {
    ScopedEnv path("PATH", dir.Path().string());
    EXPECT_FALSE(Record(7, "1a2b", "3c4d").IsConnected());
  }
  // Not on the search path at all.
  std::filesystem::remove(dir.Path() / "lsusb");
  {
    ScopedEnv path("PATH", dir.Path().string());
    EXPECT_FALSE(Record(7, "1a2b", "3c4d").IsConnected());
  }
}

}  // namespace
