#include "cmd/quorvel/run.h"

#include <memory>

#include "cmd/quorvel/hotplug.h"
#include "cmd/quorvel/shared_state.h"
#include "cmd/quorvel/shutdown.h"
#include "cmd/quorvel/state_loop.h"
#include "cmd/quorvel/uevent_filter.h"
#include "cmd/quorvel/uevent_listener.h"
#include "cmd/quorvel/uevent_socket.h"
#include "common/log.h"

namespace agent {

void Run() {
  auto [matcher, err] = getUdevMatcher();
  if (err) {
    common::Log(err);
    ExitProcess(1);
  }
  common::Log("Monitoring UEvent kernel message to user-space...");

  // These live until the process ends; the process ends without running
  // destructors, so they are never destroyed.
  auto* ueventConn = new UeventConn;
  if (ueventConn->Connect(udevGroup)) {
    common::Log("Unable to connect to Netlink Kobject UEvent socket");
    ExitProcess(1);
  }
  auto group = std::make_shared<common::HandoffGroup>();
  auto* events = new EventHandOff(group);
  auto* errors = new ErrorHandOff(group);
  auto* udevMonitor = new UdevMonitor(*ueventConn, *events, *errors, matcher);

  AddShutdownStep([] {
    if (auto conn = currentConn()) conn->CloseClient();
  });
  AddShutdownStep([ueventConn] { ueventConn->Close(); });
  AddShutdownStep([udevMonitor] { udevMonitor->Close(); });

  auto* hotplugTask = new HotplugTask(*events, *errors, handleUevent);

  // A thread refused now (no address space, the thread limit) is tried again
  // at the start of each state cycle; until then hot-plug events wait in the
  // socket and peripherals are still found by the USB scan.
  auto startHotplugWatcher = [udevMonitor, hotplugTask] {
    for (auto err : {udevMonitor->Start(), hotplugTask->Start()}) {
      if (err) common::Logf("%s: %s", "Failed to start a thread", err.Text().c_str());
    }
  };
  stateLoop(std::stop_token{}, startHotplugWatcher);
  ExitProcess(0);  // not reached: the loop runs until a signal ends the process
}

}  // namespace agent
