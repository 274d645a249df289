/*
 * Opens and closes the uevent netlink socket, whose one atomic descriptor Connect replaces and
 * Close empties.
 */
#include "cmd/quorvel/uevent_socket.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace agent {

UeventConn::~UeventConn() { Close(); }

common::Error UeventConn::Connect(std::uint32_t groups) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return common::ErrnoError("socket", errno);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = 0;
  addr.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return common::ErrnoError("bind", err);
  }
  // The new socket is in place before the old one is closed, so the descriptor is not -1 between
  // the two steps.
  int old = fd_.exchange(fd);
  if (old >= 0) ::close(old);
  return common::Error();
}

common::Error UeventConn::Close() {
  // Because exchange takes the descriptor out, two Close calls close it only once.
  int fd = fd_.exchange(-1);
  if (fd < 0) return common::Error();
  if (::close(fd) != 0) return common::ErrnoError("close", errno);
  return common::Error();
}

}  // namespace agent
