#include "peripheral/action.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "peripheral/peripheral.h"
#include "peripheral_fixtures.h"
#include "support/test_support.h"

namespace {

using peripheral::Peripheral;
using peripheraltest::LprRecorder;
using peripheraltest::ReadStep;
using peripheraltest::ScopedFakeHid;

enum class Kind { Drawer, Printer, Untyped, Both };

Peripheral record(Kind kind) {
  Peripheral p = peripheraltest::Record(7, "1a2b", "3c4d");
  switch (kind) {
    case Kind::Drawer:
      p.TypeIndicator = "cash_drawer";
      p.IsCashDrawer = true;
      break;
    case Kind::Printer:
      p.SetDeviceLP();
      break;
    case Kind::Untyped:
      p.TypeIndicator = "HID";
      break;
    case Kind::Both:
      // Not a state typing makes; the drawer branch wins.
      p.IsCashDrawer = true;
      p.CanPrint = true;
      break;
  }
  return p;
}

struct Outcome {
  std::string reply, error;
  std::size_t hidOpens = 0, hidWrites = 0, lprJobs = 0;
  std::string printed;
};

Outcome run(Kind kind, const std::string& request, bool bound) {
  ScopedFakeHid hid;
  hid.AddDevice(0x1a2b, 0x3c4d);
  hid.state->reads = {ReadStep::Of("\x80"), ReadStep::Of(std::string(1, '\0'))};
  LprRecorder lpr;
  testsupport::LogCapture log;
  auto p = record(kind);
  auto [reply, err] = bound ? peripheral::BoundHandler(p)(request) : p.Action(request);
  Outcome o{reply, err.Text(), hid.state->opened.size(), hid.state->writes.size(), lpr.Calls().size(), ""};
  if (o.lprJobs > 0) o.printed = lpr.Job(1);
  return o;
}

TEST(Action, Table) {
  struct Case {
    Kind kind;
    std::string request;
    std::string reply;
    std::size_t opens, writes, jobs;
  };
  const std::vector<Case> cases = {
      {Kind::Drawer, "open", "OK", 1, 1, 0},
      {Kind::Drawer, "status", "closed", 1, 0, 0},
      {Kind::Drawer, "Open", "", 0, 0, 0},
      {Kind::Drawer, "OPEN", "", 0, 0, 0},
      {Kind::Drawer, " open", "", 0, 0, 0},
      {Kind::Drawer, "open ", "", 0, 0, 0},
      {Kind::Drawer, "open\n", "", 0, 0, 0},
      {Kind::Drawer, "STATUS", "", 0, 0, 0},
      {Kind::Drawer, "", "", 0, 0, 0},
      {Kind::Drawer, "print me", "", 0, 0, 0},
      {Kind::Both, "open", "OK", 1, 1, 0},
      {Kind::Both, "hello", "", 0, 0, 0},
      {Kind::Printer, "open", "OK", 0, 0, 1},
      {Kind::Printer, "status", "OK", 0, 0, 1},
      {Kind::Printer, "", "OK", 0, 0, 1},
      {Kind::Printer, std::string("\x1b@\0x", 4), "OK", 0, 0, 1},
      {Kind::Untyped, "open", "", 0, 0, 0},
      {Kind::Untyped, "status", "", 0, 0, 0},
      {Kind::Untyped, "text", "", 0, 0, 0},
  };
  for (bool bound : {false, true}) {
    for (const auto& c : cases) {
      auto o = run(c.kind, c.request, bound);
      std::string name = std::to_string(static_cast<int>(c.kind)) + " " + common::Quote(c.request) + (bound ? " bound" : "");
      EXPECT_EQ(o.reply, c.reply) << name;
      EXPECT_EQ(o.error, "") << name;
      EXPECT_EQ(o.hidOpens, c.opens) << name;
      EXPECT_EQ(o.hidWrites, c.writes) << name;
      EXPECT_EQ(o.lprJobs, c.jobs) << name;
      if (c.jobs > 0) {
        EXPECT_EQ(o.printed, c.request) << name;
      }
    }
  }
}

TEST(Action, PassesTheOperationsErrorOn) {
  {
    ScopedFakeHid hid;  // no drawer attached
    testsupport::LogCapture log;
    auto [reply, err] = record(Kind::Drawer).Action("open");
    EXPECT_EQ(reply, "");
    EXPECT_EQ(err.Text(), "can't find hid. vendor id: 1a2b");
  }
  {
    ScopedFakeHid hid;
    hid.AddDevice(0x1a2b, 0x3c4d);
    hid.state->reads = {ReadStep::Of("\x01"), ReadStep::Of("\x01")};
    auto [reply, err] = record(Kind::Drawer).Action("status");
    EXPECT_EQ(reply, "");
    EXPECT_EQ(err.Text(), "unknown status");
  }
  {
    LprRecorder lpr(3);
    auto [reply, err] = peripheral::BoundHandler(record(Kind::Printer))("x");
    EXPECT_EQ(reply, "ERROR");
    EXPECT_EQ(err.Text(), "exit status 3");
  }
}

TEST(Action, BoundHandlerHoldsItsOwnCopy) {
  LprRecorder lpr;
  auto p = record(Kind::Printer);
  auto handler = peripheral::BoundHandler(p);
  p.CanPrint = false;
  p.VendorId = "9999";
  auto [reply, err] = handler("x");
  EXPECT_EQ(reply, "OK");
  ASSERT_EQ(lpr.Calls().size(), 1u);
  EXPECT_EQ(lpr.Calls()[0][1], "1a2b-3c4d");
  // The handler is the queue link's handler type.
  static_assert(std::is_same_v<decltype(handler),
                               std::function<std::pair<std::string, common::Error>(const std::string&)>>);
}

}  // namespace
