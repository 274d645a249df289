#include "cmd/quorvel/serving_tasks.h"

#include <vector>

#include "common/log.h"
#include "common/thread.h"

namespace agent {

ServingTasks::~ServingTasks() {
  std::map<std::string, Task> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // requests stop and joins each
}

bool ServingTasks::Start(std::shared_ptr<rabbitmq::Connection> conn, const std::string& queue,
                         rabbitmq::Handler handler) {
  std::vector<std::jthread> finished;  // joined after the lock is released
  {
    std::lock_guard lock(mutex_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->second.ended->load()) {
        finished.push_back(std::move(it->second.thread));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    if (!tasks_.contains(queue)) {
      auto ended = std::make_shared<std::atomic<bool>>(false);
      auto [thread, err] = common::StartThread(
          [conn = std::move(conn), queue, handler = std::move(handler), ended](std::stop_token stop) {
            conn->Serve(queue, handler, stop);
            ended->store(true);
          });
      if (err) {
        common::Logf("%s: %s", "Failed to start a thread", err.Text().c_str());
        return false;
      }
      tasks_.emplace(queue, Task{std::move(ended), std::move(thread)});
      return true;
    }
  }
  // Outside the lock: the broker's round trips must not hold up the other
  // task's start of another queue.
  rabbitmq::RedeclareServedQueue(*conn, queue);
  return false;
}

}  // namespace agent
