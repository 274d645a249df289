#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rabbitmq/connection.h"

// The serving tasks of this process: one thread per served queue, each
// running Connection::Serve of its queue with its handler.
namespace agent {

class ServingTasks {
 public:
  ServingTasks() = default;
  // Stops and joins every task (production never does; tests do).
  ~ServingTasks();
  ServingTasks(const ServingTasks&) = delete;
  ServingTasks& operator=(const ServingTasks&) = delete;

  // Starts a serving task, Connection::Serve of the queue with the handler on
  // a thread of its own, unless a live serving task of this process already
  // serves that queue: one task per queue name, since the subscription is
  // exclusive and a second task could only retry it for ever. A task whose
  // Serve has returned (its set-up failed) no longer counts; finished tasks
  // are joined and forgotten here, before anything is started. A thread that
  // cannot be created is logged as "Failed to start a thread: <error>" and
  // nothing is started, so a later call tries again. True when a task was
  // started. Thread-safe.
  //
  // Callers ask when they found no consumer on the queue, or (a hot-plug
  // "add") without asking. When a live task has the queue, the queue is
  // declared again on the task's behalf (rabbitmq::RedeclareServedQueue): a
  // queue deleted on the broker would otherwise refuse the task's renewed
  // subscriptions for ever, while the task still counts. That logs what a
  // new task's set-up would have logged on the same failure ("Failed to open
  // a channel: ..." while the broker is away or refuses the login, "Failed
  // to declare a queue: ..."), so an outage shows in the log at every such
  // call, and nothing when the declaration succeeds. It blocks for the round
  // trips of one channel open, declare and close.
  bool Start(std::shared_ptr<rabbitmq::Connection> conn, const std::string& queue, rabbitmq::Handler handler);

 private:
  // One serving task. `ended` is set by the task itself once Serve has
  // returned; the thread is then done and joins at once.
  struct Task {
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread thread;
  };

  std::mutex mutex_;  // guards tasks_
  std::map<std::string, Task> tasks_;  // by queue name
};

}  // namespace agent
