#pragma once

#include <functional>
#include <thread>

#include "cmd/quorvel/uevent_listener.h"
#include "cmd/quorvel/uevent_message.h"
#include "common/error.h"

// The hot-plug task and what the agent does with each device event.
namespace agent {

class SharedState;

// The hot-plug task: takes whatever the event listener hands over first,
// an error or a device event. An error is logged as
// "error in netlink.Matcher udev detection: <text>"; an event goes to the
// handler, on this task's thread, and the next one is taken only when the
// handler has returned. Destroying the object stops and joins the thread;
// a handler call in progress runs to its end first.
//
// The two hand-offs are used by reference, by the task's thread only: they
// must outlive the task (whose destructor joins that thread). The agent's
// are members of Agent declared before its task. Whatever the handler uses
// must likewise outlive the task.
class HotplugTask {
 public:
  using Handler = std::function<void(const UEvent&)>;

  // Takes nothing until Start.
  HotplugTask(EventHandOff& events, ErrorHandOff& errors, Handler handler);
  ~HotplugTask();
  HotplugTask(const HotplugTask&) = delete;
  HotplugTask& operator=(const HotplugTask&) = delete;

  // Starts the task's thread unless it has been started. When the thread
  // cannot be created: the system's error, and Start may be called again.
  // Not thread-safe.
  common::Error Start();

 private:
  EventHandOff& events_;
  ErrorHandOff& errors_;
  Handler handler_;
  std::jthread thread_;
};

// The agent's handling of one hot-plug event, on the hot-plug task: an
// "add" makes a record from the event (a printer, "LP", is typed and
// remembered as lineprint; a "HID" device is typed as a cash drawer when the
// HID library finds it) and hands it to registeredPeripheral; a "remove"
// lets the activation code be printed again.
void handleUevent(SharedState& shared, const UEvent& uevent);

}  // namespace agent
