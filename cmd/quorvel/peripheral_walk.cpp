/*
 * Rebuilds a peripheral from each key in the settings' list, types it as HID or line printer, and
 * passes each one that is present and has no consumer to registeredPeripheral.
 */
#include "cmd/quorvel/peripheral_walk.h"

#include "cmd/quorvel/allow_list.h"
#include "cmd/quorvel/peripheral_serving.h"
#include "cmd/quorvel/settings_store.h"
#include "cmd/quorvel/shared_state.h"
#include "cmd/quorvel/usb_listing.h"
#include "common/log.h"

namespace agent {

void addRegisteredPeripherals(SharedState& shared) {
  // A copy of the list, so keys that registeredPeripheral adds to the record during the walk do
  // not change what is walked.
  const auto entries = CurrentConfig().Peripherals;
  for (const auto& entry : entries) {
    // A key is two ids of 4 characters; anything shorter cannot be split.
    if (entry.size() < 8) continue;
    // For a 10-character entry, characters 0 to 3 and 4 to 7 become the two ids, and the last two
    // characters are ignored.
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
    auto conn = shared.Conn();
    // With no connection yet, this check is passed over, and registeredPeripheral then returns at
    // its own null check.
    if (conn && p.IsConnectedToMessageQueue(*conn)) continue;
    registeredPeripheral(shared, p);
  }
}

}  // namespace agent
