#include "cmd/quorvel/hotplug.h"

#include <variant>

#include "cmd/quorvel/peripheral_serving.h"
#include "cmd/quorvel/settings_store.h"
#include "cmd/quorvel/shared_state.h"
#include "cmd/quorvel/usb_listing.h"
#include "common/log.h"
#include "common/thread.h"

namespace agent {

HotplugTask::HotplugTask(EventHandOff& events, ErrorHandOff& errors, Handler handler)
    : events_(events), errors_(errors), handler_(std::move(handler)) {}

common::Error HotplugTask::Start() {
  if (thread_.joinable()) return {};
  auto [thread, err] = common::StartThread([this](std::stop_token stop) {
    while (auto next = ReceiveEither(events_, errors_, stop)) {
      if (auto* err = std::get_if<common::Error>(&*next)) {
        common::Log("error in netlink.Matcher udev detection:", *err);
      } else {
        handler_(std::get<UEvent>(*next));
      }
    }
  });
  thread_ = std::move(thread);
  return err;
}

HotplugTask::~HotplugTask() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void handleUevent(SharedState& shared, const UEvent& uevent) {
  const std::string product = uevent.Get("PRODUCT");
  const std::string vendorId = uevent.Get("VENDORID");
  const std::string productId = uevent.Get("PRODUCTID");
  const std::string manufacturer = uevent.Get("MANUFACTURER");
  const std::string deviceType = uevent.Get("DEVICETYPE");
  const std::string devName = uevent.Get("DEVNAME");

  auto p = createPeripheral(CurrentConfig().QuorvelId, vendorId, productId);
  p.Name = manufacturer + " - " + product;
  p.DevName = devName;
  p.TypeIndicator = deviceType;

  if (uevent.Action == "add") {
    if (deviceType == "LP") {
      p.SetDeviceLP();
      shared.SetLineprint(p);
    }
    if (deviceType == "HID") p.SetDeviceHID();
    registeredPeripheral(shared, p);
  }
  if (uevent.Action == "remove") shared.ClearActivationCodePrinted();
}

}  // namespace agent
