#include "cmd/quorvel/agent.h"

#include "cmd/quorvel/state_loop.h"
#include "common/log.h"

namespace agent {

std::unique_ptr<Agent> Agent::Open() {
  auto [matcher, err] = getUdevMatcher();
  if (err) {
    common::Log(err);
    return nullptr;
  }
  common::Log("Monitoring UEvent kernel message to user-space...");
  auto agent = std::make_unique<Agent>(std::move(matcher));
  if (agent->ueventConn_.Connect(udevGroup)) {
    common::Log("Unable to connect to Netlink Kobject UEvent socket");
    return nullptr;
  }
  return agent;
}

Agent::Agent(std::shared_ptr<Matcher> matcher)
    : matcher_(std::move(matcher)),
      errors_(events_.Group()),
      monitor_(ueventConn_, events_, errors_, matcher_),
      hotplug_(events_, errors_, [this](const UEvent& event) { handleUevent(shared_, event); }) {}

Agent::~Agent() = default;

void Agent::Run(std::stop_token stop) {
  stateLoop(shared_, stop, [this] { startHotplugWatcher(); });
}

// A thread refused now (no address space, the thread limit) is tried again
// at the start of the next state cycle; until then hot-plug events wait in
// the socket and peripherals are still found by the USB scan.
void Agent::startHotplugWatcher() {
  for (auto err : {monitor_.Start(), hotplug_.Start()}) {
    if (err) common::Logf("%s: %s", "Failed to start a thread", err.Text().c_str());
  }
}

void Agent::Close() {
  if (auto conn = shared_.Conn()) conn->CloseClient();
  ueventConn_.Close();
  monitor_.Close();
}

}  // namespace agent
