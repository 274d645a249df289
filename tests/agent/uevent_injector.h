#pragma once

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Sends udev-form (and kernel-form) messages to the udev multicast group of
// NETLINK_KOBJECT_UEVENT, as the udev daemon would. Use inside a private
// network namespace only.
namespace testsupport {

inline std::string UdevMessage(const std::vector<std::pair<std::string, std::string>>& properties,
                               std::string magic = std::string("\xFE\xED\xCA\xFE", 4)) {
  std::string m("libudev\0", 8);
  m += magic;
  m.append(4, '\0');
  const std::uint32_t offset = 40;
  for (int i = 0; i < 4; ++i) m += static_cast<char>((offset >> (8 * i)) & 0xFF);
  m.resize(offset, '\0');
  for (const auto& [k, v] : properties) {
    m += k;
    m += '=';
    m += v;
    m += '\0';
  }
  return m;
}

class UeventInjector {
 public:
  UeventInjector() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd_ < 0) throw std::runtime_error("netlink socket");
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  }
  ~UeventInjector() { ::close(fd_); }
  UeventInjector(const UeventInjector&) = delete;
  UeventInjector& operator=(const UeventInjector&) = delete;

  // Sends one message to the group; true when the kernel took it.
  bool Send(const std::string& message, std::uint32_t group = 2) {
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_groups = group;
    return ::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(message.size());
  }

 private:
  int fd_ = -1;
};

}  // namespace testsupport
