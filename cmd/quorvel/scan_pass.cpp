/*
 * Walks the USB listing, types each admitted device, and registers it with the cloud when its key
 * is unlisted and a token exists. Each success is then recorded in the settings file.
 */
#include "cmd/quorvel/scan_pass.h"

#include "cmd/quorvel/allow_list.h"
#include "cmd/quorvel/enrolment.h"
#include "cmd/quorvel/settings_store.h"
#include "cmd/quorvel/usb_listing.h"

namespace agent {

void scanUSBPeripherals() {
  for (const auto& listed : listUSBDevices(CurrentConfig())) {
    // A mutable copy, because typing changes the peripheral while the listed entries are const.
    peripheral::Peripheral p = listed;
    if (!isAllowedPeripheral(p)) continue;
    if (p.IsHID()) {
      p.SetDeviceHID();
    } else {
      p.SetDeviceLP();
    }
    // Typing runs even for devices that are already listed. A failed registration is skipped and
    // tried again on the next pass.
    if (p.IsRegistered(CurrentConfig()) || !isAuthed()) continue;
    auto [reply, err] = p.RegisterDevice(CurrentConfig());
    if (err) continue;
    addPeripheralKeyAndReload(p);
  }
}

}  // namespace agent
