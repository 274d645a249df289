#include "peripheral/drawer.h"

#include "common/log.h"
#include "peripheral/peripheral.h"

namespace peripheral {
namespace {

// The drawer's failure lines stay exactly as the agent has always written
// them: common::Log joins its pieces with a blank, so "Finding HID error: ",
// "Open error: " and "Unable to read status: " come out with two blanks
// before the error, and "Write failed:" with one. Neither is a slip to tidy.

// Finds the drawer's HID interface anew and opens it, logging a failure.
std::pair<std::unique_ptr<HidDevice>, common::Error> openDrawer(const Peripheral& drawer) {
  auto [info, findErr] = drawer.HIDInfo();
  if (findErr) {
    common::Log("Finding HID error: ", findErr);
    return {nullptr, findErr};
  }
  auto [device, openErr] = hidOpen(info.Path);
  if (openErr) {
    common::Log("Open error: ", openErr);
    return {nullptr, openErr};
  }
  return {std::move(device), common::Error()};
}

}  // namespace

std::pair<std::string, common::Error> Peripheral::CashDrawerOpen(const std::string& /*arg*/) const {
  auto [device, err] = openDrawer(*this);
  if (err) return {"", err};
  // The device closes when `device` goes out of scope, on every path.
  const unsigned char report[1] = {drawerOpenReport};
  auto [written, writeErr] = hidWrite(*device, report, sizeof report);
  if (writeErr) {
    common::Log("Write failed:", writeErr);
    return {"", writeErr};
  }
  common::Logf("Written %d bytes\n", written);
  return {"OK", common::Error()};
}

std::pair<std::string, common::Error> Peripheral::CashDrawerStatus(const std::string& /*arg*/) const {
  auto [device, err] = openDrawer(*this);
  if (err) return {"", err};

  // Each read waits at most HidReadTimeout(): a drawer that sends nothing
  // must not hold its queue for ever. A read that times out delivers no
  // report, like a report of no bytes, and is no failure.
  unsigned char status[1] = {drawerNoStatus};
  // The first report only primes the buffer; its outcome decides nothing.
  (void)hidRead(*device, status, sizeof status);
  auto [count, readErr] = hidRead(*device, status, sizeof status);
  (void)count;
  if (readErr) common::Log("Unable to read status: ", readErr);

  switch (status[0]) {
    case drawerClosed:
      return {"closed", common::Error()};
    case drawerOpen:
      return {"open", common::Error()};
    default:
      return {"", common::Error("unknown status")};
  }
}

}  // namespace peripheral
