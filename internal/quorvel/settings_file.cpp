#include "quorvel/settings_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/log.h"

namespace quorvel {
namespace {

const char* const kFileName = "quorvel.conf";

std::mutex& writeMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

common::Error CreateConfig() {
  std::lock_guard lock(writeMutex());
  int fd = ::open(kFileName, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    auto err = common::ErrnoError("open quorvel.conf", errno);
    common::Log(err);
    return err;
  }
  static const char kDefault[] =
      "QUORVEL_IDENTIFIER=\nQUORVEL_ACTIVATION_CODE=\nQUORVEL_QUORVEL_ID=0\n"
      "QUORVEL_CONNECTION_STRING=\nQUORVEL_PERIPHERALS=\nQUORVEL_TOKEN=\n";
  ssize_t n = ::pwrite(fd, kDefault, sizeof kDefault - 1, 0);
  (void)n;
  ::close(fd);
  return {};
}

common::Error WriteConfig(const std::string& deviceIdentifier, const std::string& activationCode,
                          const std::string& quorvelId, const std::string& connectionString,
                          const std::vector<std::string>& peripherals, const std::string& token) {
  std::lock_guard lock(writeMutex());
  int fd = ::open(kFileName, O_RDWR | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    auto err = common::ErrnoError("open quorvel.conf", errno);
    common::Log(err);
    return err;
  }
  std::string joined;
  for (size_t i = 0; i < peripherals.size(); ++i) {
    if (i) joined += ',';
    joined += peripherals[i];
  }
  std::string content = "QUORVEL_IDENTIFIER=" + deviceIdentifier + "\nQUORVEL_ACTIVATION_CODE=" +
                        activationCode + "\nQUORVEL_QUORVEL_ID=" + quorvelId +
                        "\nQUORVEL_CONNECTION_STRING=" + connectionString +
                        "\nQUORVEL_PERIPHERALS=" + joined + "\nQUORVEL_TOKEN=" + token + "\n";
  ssize_t n = ::write(fd, content.data(), content.size());
  if (n < 0) common::Log(common::ErrnoError("write quorvel.conf", errno));
  ::close(fd);
  return {};
}

}  // namespace quorvel
