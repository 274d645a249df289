/*
 * Runs the agent's periodic state check. Each cycle scans USB peripherals and, when online, goes
 * through the enrolment steps in order: activation, connection, token and message-queue
 * connection. Each step runs only when its test says it is not yet done, and the first failure is
 * logged and ends the cycle. With a queue connection in place it serves the main queue, then walks
 * the registered peripherals once a consumer is seen. stateLoop repeats this with a pause that a
 * stop request cuts short.
 */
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

bool isQuorvelConnected(SharedState& shared) {
  auto conn = shared.Conn();
  if (!conn) return false;
  return quorvel::IsConnectedToMessageQueue(*conn, quorvel::GetQueue(CurrentConfig()));
}

void addQuorvel(SharedState& shared) {
  auto conn = shared.Conn();
  if (!conn) return;
  shared.StartServingTask(conn, quorvel::GetQueue(CurrentConfig()), quorvel::Action);
}

// A failed step ends the cycle, so the next cycle starts again from the first step that is still
// unmet.
void checkState(SharedState& shared) {
  scanUSBPeripherals();
  if (!isOnline(shared)) return;
  if (!isActivated()) {
    if (auto [code, err] = activateQuorvel(); err) {
      common::Log(err);
      return;
    }
  }
  if (!isConnected()) {
    if (auto err = awaitConnection(shared)) {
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
  if (!shared.Conn()) {
    if (auto err = connectMessageQueue(shared)) {
      common::Log(err);
      return;
    }
  }
  if (!isQuorvelConnected(shared)) addQuorvel(shared);
  // The probe is repeated because addQuorvel returns at once; if the new serving task has no
  // consumer yet, the peripheral walk waits for a later cycle.
  if (isQuorvelConnected(shared)) addRegisteredPeripherals(shared);
}

void stateLoop(SharedState& shared, std::stop_token stop, const std::function<void()>& eachCycle) {
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    if (eachCycle) eachCycle();
    checkState(shared);
    std::unique_lock lock(mutex);
    // The predicate always returns false and nothing notifies `wake`, so this is a sleep of
    // statePause that ends early only when stop is requested.
    wake.wait_for(lock, stop, statePause.load(), [] { return false; });
  }
}

}  // namespace agent
