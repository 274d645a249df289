#pragma once

// What the end-to-end tests of the agent run it among: child processes, a
// private network namespace with loopback up, a TCP bridge from inside the
// namespace to a port of the host's loopback, and a small AMQP client for
// sending requests to the agent's queues.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

// A child process. Its standard input is /dev/null; standard output and
// error go to the given files (or /dev/null). Destroying a child that still
// runs kills it (SIGKILL) and reaps it.
class Child {
 public:
  struct Options {
    std::filesystem::path cwd;                    // empty: the test's
    std::map<std::string, std::string> setEnv;    // added to / replacing the test's environment
    std::filesystem::path stdoutPath, stderrPath;  // empty: /dev/null
  };

  Child(const std::vector<std::string>& argv, const Options& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  // The wait(2) status once the child has ended within `limit`; empty otherwise.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  bool Running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A network namespace of its own, held by a sleeping process, with its
// loopback interface up. Programs are run inside it through nsenter.
class PrivateNetns {
 public:
  PrivateNetns();
  ~PrivateNetns();

  // The argument list that runs argv inside the namespace (nsenter execs it,
  // so the pid is the program's own).
  std::vector<std::string> Inside(const std::vector<std::string>& argv) const;
  // Runs f on a thread that has entered the namespace; sockets made there
  // belong to it.
  void RunInside(const std::function<void()>& f) const;
  pid_t HolderPid() const { return holder_->Pid(); }

 private:
  std::unique_ptr<Child> holder_;
};

// Makes 127.0.0.1:port inside the namespace reach 127.0.0.1:hostPort of the
// host, through a Unix socket in `dir` (which both sides see).
class LoopbackBridge {
 public:
  LoopbackBridge(const PrivateNetns& netns, const std::filesystem::path& dir, int hostPort, int insidePort);
  // Cuts the bridge: connections inside are refused from now on.
  void Cut();

 private:
  std::unique_ptr<Child> host_, inside_;
};

// Whether a TCP connect to 127.0.0.1:port succeeds (from the calling thread's namespace).
bool CanConnect(int port);

// A blocking AMQP client on the broker at 127.0.0.1:port (guest/guest).
// Throws std::runtime_error when the broker cannot be reached or ends the
// connection.
class AmqpClient {
 public:
  explicit AmqpClient(int port = 5672);
  ~AmqpClient();
  AmqpClient(const AmqpClient&) = delete;
  AmqpClient& operator=(const AmqpClient&) = delete;

  // Publishes body to the queue with a reply-to queue of this client and a
  // fresh correlation id, and waits for the reply with that id.
  std::optional<std::string> Call(const std::string& queue, const std::string& body,
                                  std::chrono::milliseconds limit = 20s);
  // The number of consumers on the queue; -1 when it does not exist.
  int Consumers(const std::string& queue);
  void DeleteQueue(const std::string& queue);
  // Declares a classic queue that is not durable: other properties than the
  // agent's queues have.
  void DeclareTransient(const std::string& queue);
  // Declares the queue as the agent declares its queues (durable, classic);
  // false when the broker refuses, as it does for a queue that exists with
  // other properties.
  bool DeclareAsTheAgent(const std::string& queue);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace e2e
