/*
 * Registers one peripheral with the cloud when its key is missing, then hands its queue to a
 * serving task on the shared broker connection.
 */
#include "cmd/quorvel/peripheral_serving.h"

#include "cmd/quorvel/enrolment.h"
#include "cmd/quorvel/settings_store.h"
#include "cmd/quorvel/shared_state.h"
#include "common/log.h"

namespace agent {

void registeredPeripheral(SharedState& shared, peripheral::Peripheral& p) {
  if (!isOnline(shared) || !isActivated() || !isConnected()) return;
  auto conn = shared.Conn();
  if (!conn) return;
  if (!p.IsRegistered(CurrentConfig())) {
    auto [reply, err] = p.RegisterDevice(CurrentConfig());
    if (err) {
      common::Log(err);
      return;
    }
    addPeripheralKey(p);
  }
  // The lambda holds its own copy of the peripheral, so the task never refers to the caller's
  // object once this returns.
  shared.StartServingTask(conn, p.GetQueue(), [served = p](const std::string& body) { return served.Action(body); });
}

}  // namespace agent
