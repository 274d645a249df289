#include "cmd/quorvel/shared_state.h"

#include <atomic>
#include <map>

#include "common/log.h"
#include "common/thread.h"

namespace agent {
namespace {

// One serving task. `ended` is set by the task itself once Serve has
// returned; the thread is then done and joins at once.
struct ServingTask {
  std::shared_ptr<std::atomic<bool>> ended;
  std::jthread thread;
};

struct Shared {
  std::mutex mutex;  // guards the four members below
  std::shared_ptr<rabbitmq::Connection> conn;
  peripheral::Peripheral lineprint;
  bool activationCodePrinted = false;
  std::map<std::string, ServingTask> servingTasks;  // by queue name
};

// Never destroyed: serving tasks run until the process ends, and the process
// ends without running destructors.
Shared& shared() {
  static Shared* s = new Shared;
  return *s;
}

}  // namespace

std::shared_ptr<rabbitmq::Connection> currentConn() {
  std::lock_guard lock(shared().mutex);
  return shared().conn;
}

void setConn(std::shared_ptr<rabbitmq::Connection> conn) {
  std::lock_guard lock(shared().mutex);
  shared().conn = std::move(conn);
}

peripheral::Peripheral lineprintCopy() {
  std::lock_guard lock(shared().mutex);
  return shared().lineprint;
}

void setLineprint(const peripheral::Peripheral& printer) {
  std::lock_guard lock(shared().mutex);
  shared().lineprint = printer;
}

std::optional<peripheral::Peripheral> takeActivationCodeTurn() {
  std::lock_guard lock(shared().mutex);
  if (!shared().lineprint.CanPrint || shared().activationCodePrinted) return std::nullopt;
  shared().activationCodePrinted = true;
  return shared().lineprint;
}

bool activationCodePrinted() {
  std::lock_guard lock(shared().mutex);
  return shared().activationCodePrinted;
}

void clearActivationCodePrinted() {
  std::lock_guard lock(shared().mutex);
  shared().activationCodePrinted = false;
}

bool startServingTask(std::shared_ptr<rabbitmq::Connection> conn, const std::string& queue,
                      rabbitmq::Handler handler) {
  std::vector<std::jthread> finished;  // joined after the lock is released
  std::lock_guard lock(shared().mutex);
  auto& tasks = shared().servingTasks;
  for (auto it = tasks.begin(); it != tasks.end();) {
    if (it->second.ended->load()) {
      finished.push_back(std::move(it->second.thread));
      it = tasks.erase(it);
    } else {
      ++it;
    }
  }
  if (tasks.contains(queue)) return false;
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
  tasks.emplace(queue, ServingTask{std::move(ended), std::move(thread)});
  return true;
}

void resetSharedState() {
  std::map<std::string, ServingTask> tasks;
  {
    std::lock_guard lock(shared().mutex);
    tasks.swap(shared().servingTasks);
  }
  tasks.clear();  // requests stop and joins each
  std::lock_guard lock(shared().mutex);
  shared().conn.reset();
  shared().lineprint = peripheral::Peripheral{};
  shared().activationCodePrinted = false;
}

}  // namespace agent
