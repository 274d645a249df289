#pragma once

// The stand-in broker of tests/fixtures/amqp_stub.py as a child process on a
// free loopback port, killed with the object; its event log read back line
// by line. Needs /usr/bin/python3, nothing else.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace teststub {

class AmqpStub {
 public:
  // Started with `extraArgs` (see the top of the script).
  explicit AmqpStub(const std::vector<std::string>& extraArgs) {
    using namespace std::chrono_literals;
    std::vector<std::string> args = {"/usr/bin/python3", std::string(QUORVEL_FIXTURES_DIR) + "/amqp_stub.py",
                                     "--port-file", (dir_.Path() / "port").string(),
                                     "--log", (dir_.Path() / "events").string()};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::close_range(3, ~0U, 0);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (!testsupport::WaitFor([&] { return std::filesystem::exists(dir_.Path() / "port"); }, 30s)) {
      throw std::runtime_error("the stand-in broker did not start");
    }
    port_ = std::stoi(testsupport::ReadFile(dir_.Path() / "port"));
  }
  ~AmqpStub() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  AmqpStub(const AmqpStub&) = delete;
  AmqpStub& operator=(const AmqpStub&) = delete;

  std::string Url() const { return "amqp://guest:guest@127.0.0.1:" + std::to_string(port_) + "/"; }

  std::vector<std::string> Events() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_.Path() / "events");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool Has(const std::string& event) const {
    for (const auto& line : Events()) {
      if (line == event) return true;
    }
    return false;
  }
  // The depth of the line "<what> <kind> <depth>" that the stand-in logs for
  // what it was given, 0 when there is none.
  int Depth(const std::string& what) const {
    for (const auto& line : Events()) {
      if (line.rfind(what + " ", 0) == 0) return std::stoi(line.substr(line.rfind(' ') + 1));
    }
    return 0;
  }

 private:
  testsupport::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace teststub
