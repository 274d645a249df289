#include <gtest/gtest.h>

#include <chrono>

#include "peripheral/drawer.h"
#include "peripheral/peripheral.h"
#include "peripheral_fixtures.h"
#include "support/test_support.h"

namespace {

using peripheral::Peripheral;
using peripheraltest::ReadStep;
using peripheraltest::ScopedFakeHid;
using Clock = std::chrono::steady_clock;

TEST(CashDrawerOpen, WritesOneReport01) {
  ScopedFakeHid hid;
  auto dev = hid.AddDevice(0x1a2b, 0x3c4d);
  testsupport::LogCapture log;
  auto [reply, err] = peripheraltest::DrawerRecord().CashDrawerOpen("whatever");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(reply, "OK");
  EXPECT_EQ(hid.state->opened, std::vector<std::string>{dev.Path});
  EXPECT_EQ(hid.state->writes, std::vector<std::string>{std::string(1, '\x01')});
  EXPECT_EQ(hid.state->closes, 1);
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Written 1 bytes\n"});
}

TEST(CashDrawerOpen, AnyCountWithoutErrorIsOK) {
  ScopedFakeHid hid;
  hid.AddDevice(0x1a2b, 0x3c4d);
  hid.state->writeResult = 0;
  testsupport::LogCapture log;
  auto [reply, err] = peripheraltest::DrawerRecord().CashDrawerOpen("");
  EXPECT_FALSE(err);
  EXPECT_EQ(reply, "OK");
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Written 0 bytes\n"});
}

TEST(CashDrawerOpen, Failures) {
  struct Case {
    const char* name;
    bool present, openFails;
    int writeResult;
    std::string error, logLine;
    int closes;
  };
  for (const auto& c : std::vector<Case>{
           {"not found", false, false, -2, "can't find hid. vendor id: 1a2b",
            "Finding HID error:  can't find hid. vendor id: 1a2b\n", 0},
           {"open fails", true, true, -2, "hidapi: failed to open device",
            "Open error:  hidapi: failed to open device\n", 0},
           {"write fails", true, false, -1, "hidapi: unknown failure", "Write failed: hidapi: unknown failure\n", 1},
       }) {
    ScopedFakeHid hid;
    if (c.present) hid.AddDevice(0x1a2b, 0x3c4d);
    hid.state->openFails = c.openFails;
    hid.state->writeResult = c.writeResult;
    testsupport::LogCapture log;
    auto [reply, err] = peripheraltest::DrawerRecord().CashDrawerOpen("open");
    EXPECT_EQ(reply, "") << c.name;
    EXPECT_EQ(err.Text(), c.error) << c.name;
    EXPECT_TRUE(err) << c.name;
    EXPECT_EQ(log.Messages(), std::vector<std::string>{c.logLine}) << c.name;
    EXPECT_EQ(hid.state->closes, c.closes) << c.name;
  }
}

TEST(CashDrawerStatus, DecidesByTheLaterReport) {
  struct Case {
    const char* name;
    std::vector<ReadStep> reads;
    std::string reply, error;
    std::vector<std::string> log;
  };
  const std::string unable = "Unable to read status:  hidapi: unknown failure\n";
  for (const auto& c : std::vector<Case>{
           {"80 then 00", {ReadStep::Of("\x80"), ReadStep::Of(std::string(1, '\0'))}, "closed", "", {}},
           {"00 then 80", {ReadStep::Of(std::string(1, '\0')), ReadStep::Of("\x80")}, "open", "", {}},
           {"long reports count by the first byte",
            {ReadStep::Of(std::string("\x00\xff\xff", 3)), ReadStep::Of(std::string("\x80\x00\x01", 3))}, "open", "", {}},
           {"status byte 01", {ReadStep::Of("\x01"), ReadStep::Of("\x01")}, "", "unknown status", {}},
           {"status byte 7f", {ReadStep::Of("\x80"), ReadStep::Of("\x7f")}, "", "unknown status", {}},
           {"gone after the first report", {ReadStep::Of("\x80"), ReadStep::DeviceGone()}, "open", "", {unable}},
           {"gone right after the open", {ReadStep::DeviceGone(), ReadStep::DeviceGone()}, "", "unknown status", {unable}},
           {"empty report counts as none", {ReadStep::Of(std::string(1, '\0')), ReadStep::Of("")}, "closed", "", {}},
           {"first report only, then silence", {ReadStep::Of("\x80"), ReadStep::NoReport()}, "open", "", {}},
           {"no report at all", {ReadStep::NoReport(), ReadStep::NoReport()}, "", "unknown status", {}},
       }) {
    ScopedFakeHid hid;
    hid.AddDevice(0x1a2b, 0x3c4d);
    for (const auto& r : c.reads) hid.state->reads.push_back(r);
    testsupport::LogCapture log;
    auto [reply, err] = peripheraltest::DrawerRecord().CashDrawerStatus("status");
    EXPECT_EQ(reply, c.reply) << c.name;
    EXPECT_EQ(err.Text(), c.error) << c.name;
    EXPECT_EQ(static_cast<bool>(err), !c.error.empty()) << c.name;
    EXPECT_EQ(log.Messages(), c.log) << c.name;
    EXPECT_EQ(hid.state->readTimeouts.size(), 2u) << c.name;
    EXPECT_EQ(hid.state->closes, 1) << c.name;
    EXPECT_TRUE(hid.state->writes.empty()) << c.name;
  }
}

TEST(CashDrawerStatus, LookupAndOpenFailures) {
  {
    ScopedFakeHid hid;
    testsupport::LogCapture log;
    auto [reply, err] = peripheraltest::DrawerRecord().CashDrawerStatus("status");
    EXPECT_EQ(reply, "");
    EXPECT_EQ(err.Text(), "can't find hid. vendor id: 1a2b");
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Finding HID error:  can't find hid. vendor id: 1a2b\n"});
  }
  {
    ScopedFakeHid hid;
    hid.AddDevice(0x1a2b, 0x3c4d);
    hid.state->openFails = true;
    testsupport::LogCapture log;
    auto [reply, err] = peripheraltest::DrawerRecord().CashDrawerStatus("status");
    EXPECT_EQ(reply, "");
    EXPECT_EQ(err.Text(), "hidapi: failed to open device");
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Open error:  hidapi: failed to open device\n"});
    EXPECT_TRUE(hid.state->readTimeouts.empty());
  }
}

TEST(CashDrawerStatus, SilentDrawerWaitIsBoundedPerRead) {
  ScopedFakeHid hid(std::chrono::milliseconds(200));
  hid.AddDevice(0x1a2b, 0x3c4d);
  auto start = Clock::now();
  auto [reply, err] = peripheraltest::DrawerRecord().CashDrawerStatus("status");
  auto elapsed = Clock::now() - start;
  EXPECT_EQ(reply, "");
  EXPECT_EQ(err.Text(), "unknown status");
  EXPECT_EQ(hid.state->readTimeouts,
            (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(200), std::chrono::milliseconds(200)}));
  EXPECT_GE(elapsed, std::chrono::milliseconds(400));
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

// The program's own wait, on real time: each of the two reads gives up after 5 s.
TEST(CashDrawerStatus, SilentDrawerGivesUpAfterTheProgramsWait) {
  EXPECT_EQ(peripheral::HidReadTimeout(), std::chrono::seconds(5));
  ScopedFakeHid hid(peripheral::HidReadTimeout());
  hid.AddDevice(0x1a2b, 0x3c4d);
  hid.state->reads.push_back(ReadStep::Of("\x80"));
  auto start = Clock::now();
  auto [reply, err] = peripheraltest::DrawerRecord().CashDrawerStatus("status");
  auto elapsed = Clock::now() - start;
  EXPECT_EQ(reply, "open");
  EXPECT_FALSE(err);
  EXPECT_GE(elapsed, std::chrono::seconds(5));
  EXPECT_LT(elapsed, std::chrono::seconds(9));
}

TEST(CashDrawer, WorksOnAnyRecordWhoseIdsNameAnInterface) {
  ScopedFakeHid hid;
  hid.AddDevice(0x1a2b, 0x3c4d);
  Peripheral untyped;
  untyped.VendorId = "1A2B";
  untyped.ProductId = "3C4D";
  testsupport::LogCapture log;
  auto [reply, err] = untyped.CashDrawerOpen("");
  EXPECT_EQ(reply, "OK");
  hid.state->reads = {ReadStep::Of("\x80"), ReadStep::Of(std::string(1, '\0'))};
  auto [status, statusErr] = untyped.CashDrawerStatus("anything");
  EXPECT_EQ(status, "closed");
}

}  // namespace
