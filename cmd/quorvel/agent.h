#pragma once

#include <memory>
#include <stop_token>

#include "cmd/quorvel/hotplug.h"
#include "cmd/quorvel/shared_state.h"
#include "cmd/quorvel/uevent_filter.h"
#include "cmd/quorvel/uevent_listener.h"
#include "cmd/quorvel/uevent_socket.h"

// The running agent: the one object that owns every long-lived piece of it.
//
// The threads of the agent process, who starts each and what ends it:
//  - main thread: runs Init (startup.h), then Run, which runs the state loop
//    on it (Agent::Run). Never ends in production; in a test, Agent::Run
//    returns once its stop token is asked and the cycle in progress is over.
//  - shutdown watcher: started by Init (startShutdownWatcher, shutdown.h),
//    before the Agent exists and so not owned by it. Waits for SIGINT,
//    SIGTERM or SIGQUIT, runs the shutdown steps (Agent::Close among them)
//    and ends the process with ExitProcess.
//  - uevent listener (UdevMonitor): started by Agent::Run at the start of the
//    first state cycle, and at each later one until a start succeeds. Ends
//    after a failed peek or read of the socket, when the shutdown closes it,
//    or when the Agent is destroyed.
//  - hot-plug task (HotplugTask): started with the listener. Waits on the
//    listener's hand-offs for the life of the process; ends only when the
//    Agent is destroyed.
//  - serving tasks (ServingTasks, in SharedState): one per served queue,
//    started by addQuorvel on the state loop and by registeredPeripheral on
//    the state loop or the hot-plug task. Each runs Connection::Serve; ends
//    when its set-up fails (it is joined at the next start), or when the
//    Agent is destroyed.
//  - per served queue, the link's request loop, channel watcher and
//    resubscribe loop: started by Connection::Serve in its serving task; end
//    when that serving task ends (its Channel is closed and destroyed).
//  - per queue probe, a channel watcher: started when the probe opens its
//    Channel, on whichever thread probes; ends when the probe closes it.
//  - connection watcher: one per broker connection, started by rabbitmq::Dial
//    in the broker step (connectMessageQueue). Ends at the shutdown's
//    Connection::CloseClient or when the Connection goes, once the Agent and
//    every serving task have let go of it.
//  - I/O thread: one per client connection, started when the client
//    connection opens (the first dial and each re-dial of the connection
//    watcher). Ends with that client connection; its core joins it before
//    it goes (see internal/rabbitmq/engine.h).
//  - curl's resolver threads: one per DNS lookup of a cloud request, on
//    whichever thread makes the request; curl joins it before the request
//    returns.
//  - hidapi's threads: the HID library's event thread (libusb's device
//    monitor), started by the first HID enumeration (the scan pass, the
//    peripheral walk or a hot-plug "add") and kept for the life of the
//    process, also past the Agent; and a reader thread per open HID device,
//    started and joined within each drawer request.
//
// Production builds one Agent in Run and never destroys it: the process
// ends through the shutdown watcher, without destructors. A test may build
// one, run it for a while and destroy it; destruction stops and joins every
// thread above that the Agent owns, closes the uevent socket and lets go of
// the broker connection.
namespace agent {

class Agent {
 public:
  // The hot-plug watcher's set-up, start-up step 6 without the threads:
  // builds the hot-plug filter, logs "Monitoring UEvent kernel message to
  // user-space..." and opens the uevent socket on the udev group. Null when
  // the filter cannot be built (its error is logged) or the socket cannot be
  // opened ("Unable to connect to Netlink Kobject UEvent socket" is logged).
  // The socket belongs to the calling thread's network namespace.
  static std::unique_ptr<Agent> Open();

  // Use Open.
  explicit Agent(std::shared_ptr<Matcher> matcher);
  // Stops and joins the hot-plug task, the listener and the serving tasks,
  // in this order, then closes the uevent socket. Only once Run has returned.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The state loop (stateLoop), on the calling thread, until `stop` is
  // requested; the listener and the hot-plug task are started at the start
  // of the first cycle, and at each later one until they are running. One
  // call at a time.
  void Run(std::stop_token stop);

  // The shutdown's closes: the broker connection (when one was made), the
  // uevent socket and the listener, in this order, each to its end; their
  // failures are not reported. Thread-safe; the shutdown watcher calls it.
  void Close();

  // What the state loop and the hot-plug task share.
  SharedState& Shared() { return shared_; }

 private:
  void startHotplugWatcher();

  // Declared in the order they may be built in; destroyed the other way:
  // each thread ends before anything it uses goes.
  std::shared_ptr<Matcher> matcher_;
  UeventConn ueventConn_;
  EventHandOff events_;
  ErrorHandOff errors_;
  SharedState shared_;
  UdevMonitor monitor_;  // uses ueventConn_, events_, errors_
  HotplugTask hotplug_;  // uses events_, errors_, shared_
};

}  // namespace agent
