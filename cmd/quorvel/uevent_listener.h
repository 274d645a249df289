#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "cmd/quorvel/uevent_filter.h"
#include "cmd/quorvel/uevent_message.h"
#include "cmd/quorvel/uevent_socket.h"
#include "common/error.h"
#include "common/handoff.h"

// The event listener between the uevent socket and the hot-plug task.
namespace agent {

using EventHandOff = common::Handoff<UEvent>;
using ErrorHandOff = common::Handoff<common::Error>;

// The event listener: a thread that reads the uevent socket, parses every
// message, drops what the filter refuses and hands each remaining event
// over, waiting until it is taken. Parse errors are handed over on the error
// hand-off and listening goes on; a failed peek or read is handed over and
// ends the listener for good. Destroying the object stops and joins it.
//
// The socket and the two hand-offs are used by reference, by the listener
// thread only: they must outlive the monitor (whose destructor joins that
// thread, so nothing is used after it). The agent's are members of Agent
// declared before its monitor. The filter is shared and immutable.
class UdevMonitor {
 public:
  // Listens only once started.
  UdevMonitor(UeventConn& conn, EventHandOff& events, ErrorHandOff& errors, std::shared_ptr<Matcher> matcher);
  ~UdevMonitor();
  UdevMonitor(const UdevMonitor&) = delete;
  UdevMonitor& operator=(const UdevMonitor&) = delete;

  // Starts the listener thread unless it has been started. When the thread
  // cannot be created: the system's error, and Start may be called again.
  // Thread-safe.
  common::Error Start();

  // Tells the listener to stop; it ends at its next look, also while it
  // waits for a message or for its hand-over to be taken. A listener started
  // after Close ends at once. Thread-safe.
  void Close();
  // Whether the listener thread has ended.
  bool Ended() const { return ended_.load(); }

 private:
  void run(std::stop_token stop);
  std::pair<std::string, common::Error> receive(std::stop_token stop, bool& stopped);

  UeventConn& conn_;
  EventHandOff& events_;
  ErrorHandOff& errors_;
  std::shared_ptr<Matcher> matcher_;
  int stopFd_ = -1;
  std::atomic<bool> ended_{false};
  std::mutex threadMutex_;  // guards thread_: Start and Close may meet at shutdown
  std::jthread thread_;
};

}  // namespace agent
