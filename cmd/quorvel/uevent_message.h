#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

// A device event off the kernel uevent netlink socket and the parser of the
// socket's two message forms. Pure functions, safe on any thread.
namespace agent {

// One device event. A key that the event lacks reads as the empty text.
struct UEvent {
  std::string Action;  // add, remove, change, move, online, offline, bind or unbind
  std::string KObj;    // the device path
  std::map<std::string, std::string> Env;

  std::string Get(const std::string& key) const;
};

// Parses one netlink message, either in the udev daemon's monitor form
// ("libudev\0" header, magic FEEDCAFE) or in the kernel's own form
// ("action@devpath\0KEY=VALUE\0..."). The error texts are those the log shows.
std::pair<UEvent, common::Error> parseUEvent(std::string_view message);

}  // namespace agent
