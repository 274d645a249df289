#include "cmd/quorvel/state_loop.h"

#include <condition_variable>
#include <mutex>

#include "cmd/quorvel/enrolment.h"
#include "cmd/quorvel/peripheral_walk.h"
#include "cmd/quorvel/scan_pass.h"
#include "cmd/quorvel/settings_store.h"
#include "cmd/quorvel/shared_state.h"
#include "common/log.h"
#include "quorvel/main_queue.h"

namespace agent {

bool isQuorvelConnected() {
  auto conn = currentConn();
  if (!conn) return false;
  return quorvel::IsConnectedToMessageQueue(*conn, quorvel::GetQueue(CurrentConfig()));
}

void addQuorvel() {
  auto conn = currentConn();
  if (!conn) return;
  startServingTask(conn, quorvel::GetQueue(CurrentConfig()), quorvel::Action);
}

void checkState() {
  scanUSBPeripherals();
  if (!isOnline()) return;
  if (!isActivated()) {
    if (auto [code, err] = activateQuorvel(); err) {
      common::Log(err);
      return;
    }
  }
  if (!isConnected()) {
    if (auto err = awaitConnection()) {
      common::Log(err);
      return;
    }
  }
  if (!isAuthed()) {
    if (auto err = fetchToken()) {
      common::Log(err);
      return;
    }
  }
  if (!currentConn()) {
    if (auto err = connectMessageQueue()) {
      common::Log(err);
      return;
    }
  }
  if (!isQuorvelConnected()) addQuorvel();
  if (isQuorvelConnected()) addRegisteredPeripherals();
}

void stateLoop(std::stop_token stop, const std::function<void()>& eachCycle) {
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    if (eachCycle) eachCycle();
    checkState();
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, statePause.load(), [] { return false; });
  }
}

}  // namespace agent
