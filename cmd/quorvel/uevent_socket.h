#pragma once

#include <atomic>
#include <cstdint>

#include "common/error.h"

// The kernel's uevent netlink socket, on which the udev daemon sends every
// device event once its rules have run.
namespace agent {

// The multicast groups of NETLINK_KOBJECT_UEVENT.
inline constexpr std::uint32_t kernelGroup = 1;
inline constexpr std::uint32_t udevGroup = 2;

// The uevent socket. Connect and Close may be called from any thread; Close
// makes a listener that is waiting on the socket see a failure or its stop.
class UeventConn {
 public:
  UeventConn() = default;
  ~UeventConn();
  UeventConn(const UeventConn&) = delete;
  UeventConn& operator=(const UeventConn&) = delete;

  // Creates a raw NETLINK_KOBJECT_UEVENT socket and binds it to process id 0
  // (the kernel chooses) and the group mask. The system's error text comes
  // back on failure; the socket is then closed again.
  common::Error Connect(std::uint32_t groups);
  // Closes the socket when it is open; closing a closed socket is no error.
  common::Error Close();
  bool IsOpen() const { return fd_.load() >= 0; }
  int Fd() const { return fd_.load(); }

 private:
  std::atomic<int> fd_{-1};
};

}  // namespace agent
