#include "cmd/quorvel/allow_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace agent {
namespace {

// The whole file, or false when it cannot be opened or read (a directory too).
bool readWholeFile(const char* path, std::string& content) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

}  // namespace

bool isAllowedVidPid(const std::string& vidPid) {
  std::string content;
  if (!readWholeFile(std::string(allowListFile).c_str(), content)) return true;
  return content.find(vidPid) != std::string::npos;
}

bool isAllowedPeripheral(peripheral::Peripheral p) { return isAllowedVidPid(p.GetVidPid()); }

}  // namespace agent
