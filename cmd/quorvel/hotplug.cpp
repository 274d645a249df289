#include "quorvel/hotplug.h"

#include <variant>

#include "common/log.h"

namespace agent {

HotplugTask::HotplugTask(EventHandOff& events, ErrorHandOff& errors, Handler handler)
    : events_(events), errors_(errors), handler_(std::move(handler)) {
  thread_ = std::jthread([this](std::stop_token stop) {
    while (auto next = ReceiveEither(events_, errors_, stop)) {
      if (auto* err = std::get_if<common::Error>(&*next)) {
        common::Log("error in netlink.Matcher udev detection:", *err);
      } else {
        handler_(std::get<UEvent>(*next));
      }
    }
  });
}

HotplugTask::~HotplugTask() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace agent
