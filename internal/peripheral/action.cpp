/*
 * Routes each request to an operation chosen by the record's type flags, and binds a record into a
 * request handler.
 */
#include "peripheral/action.h"

namespace peripheral {

std::pair<std::string, common::Error> Peripheral::Action(const std::string& arg) const {
  // Tested first, so a record with both flags never prints.
  if (IsCashDrawer) {
    if (arg == "open") return CashDrawerOpen(arg);
    if (arg == "status") return CashDrawerStatus(arg);
    return {"", common::Error()};
  }
  if (CanPrint) return Print(arg);
  return {"", common::Error()};
}

RequestHandler BoundHandler(Peripheral peripheral) {
  return [peripheral = std::move(peripheral)](const std::string& request) { return peripheral.Action(request); };
}

}  // namespace peripheral
