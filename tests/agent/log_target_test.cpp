/*
 * Tests that chooseLogTarget picks the system log, standard output or standard error from whether
 * a datagram socket is bound at the given path and from the verbose flag. It also checks that a
 * following common::Log line appears only on the chosen target. FdCapture points a standard
 * descriptor into a nonblocking pipe until Text() restores it. boundDatagram plays the system log
 * and receive polls it with a timeout. After each case the writer is reset to standard error, so
 * the next case starts from a known writer.
 */
#include "cmd/quorvel/log_target.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/log.h"
#include "support/test_support.h"

namespace {

// Everything written on a standard stream while it lives.
class FdCapture {
 public:
  // Saves a duplicate of fd to restore later. Closing p[1] after dup2 leaves fd as the pipe's only
  // writer.
  explicit FdCapture(int fd) : fd_(fd) {
    saved_ = ::dup(fd);
    int p[2];
    EXPECT_EQ(::pipe2(p, O_NONBLOCK), 0);
    read_ = p[0];
    ::dup2(p[1], fd);
    ::close(p[1]);
  }
  ~FdCapture() {
    Text();
    ::close(read_);
  }
  std::string Text() {
    // Restoring the saved descriptor drops the last write end of the pipe, so the read loop stops
    // at end of file instead of waiting for more data.
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);
      ::close(saved_);
      // With saved_ at -1, later calls, including the destructor's, return the cached text without
      // touching the descriptors again.
      saved_ = -1;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(read_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
    }
    return text_;
  }

 private:
  int fd_, saved_ = -1, read_ = -1;
  std::string text_;
};

int boundDatagram(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

std::string receive(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return "";
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(LogTarget, ChosenAsStartUpSays) {
  struct Case {
    const char* name;
    bool reachable, verbose;
    agent::LogTarget want;
  } cases[] = {
      {"system log", true, false, agent::LogTarget::SystemLog},
      {"system log and -v", true, true, agent::LogTarget::StandardOutput},
      {"no system log", false, false, agent::LogTarget::StandardError},
      {"no system log and -v", false, true, agent::LogTarget::StandardError},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    std::string path = (dir.Path() / "log").string();
    // -1 means nothing is bound at path, so chooseLogTarget finds no system log there.
    int sock = c.reachable ? boundDatagram(path) : -1;
    std::string out, err;
    {
      FdCapture outCapture(STDOUT_FILENO), errCapture(STDERR_FILENO);
      EXPECT_EQ(agent::chooseLogTarget(c.verbose, {path}), c.want) << c.name;
      common::Log("target", c.name);
      out = outCapture.Text();
      err = errCapture.Text();
    }
    // chooseLogTarget may have switched the writer to the socket or standard output; resetting it
    // keeps the next case from logging through this case's target.
    common::SetLogWriter(common::StderrWriter());
    std::string line = std::string("target ") + c.name + "\n";
    // Waits 2000 ms when a record must arrive and only 100 ms when none may, so negative cases
    // stay short.
    std::string logged = sock >= 0 ? receive(sock, c.want == agent::LogTarget::SystemLog ? 2000 : 100) : "";
    // For the "system log" case the record must hold the "quorvel[<pid>]: " tag and "target system
    // log\n".
    EXPECT_EQ(contains(logged, "quorvel[" + std::to_string(::getpid()) + "]: ") && contains(logged, line),
              c.want == agent::LogTarget::SystemLog)
        << c.name << ": " << logged;
    EXPECT_EQ(contains(out, line), c.want == agent::LogTarget::StandardOutput) << c.name << ": " << out;
    EXPECT_EQ(contains(err, line), c.want == agent::LogTarget::StandardError) << c.name << ": " << err;
    if (sock >= 0) ::close(sock);
  }
}

}  // namespace
