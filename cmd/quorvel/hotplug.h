#pragma once

#include <functional>
#include <thread>

#include "quorvel/uevent.h"

namespace agent {

// The hot-plug task: takes whatever the event listener hands over first,
// an error or a device event. An error is logged as
// "error in netlink.Matcher udev detection: <text>"; an event goes to the
// handler, on this task's thread, and the next one is taken only when the
// handler has returned. Destroying the object stops and joins the thread.
class HotplugTask {
 public:
  using Handler = std::function<void(const UEvent&)>;

  HotplugTask(EventHandOff& events, ErrorHandOff& errors, Handler handler);
  ~HotplugTask();
  HotplugTask(const HotplugTask&) = delete;
  HotplugTask& operator=(const HotplugTask&) = delete;

 private:
  EventHandOff& events_;
  ErrorHandOff& errors_;
  Handler handler_;
  std::jthread thread_;
};

}  // namespace agent
