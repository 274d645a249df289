#include "quorvel/shared_state.h"

namespace agent {
namespace {

struct Shared {
  std::mutex mutex;  // guards the four members below
  std::shared_ptr<rabbitmq::Connection> conn;
  peripheral::Peripheral lineprint;
  bool activationCodePrinted = false;
  std::vector<std::jthread> servingTasks;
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

void startServingTask(std::shared_ptr<rabbitmq::Connection> conn, const std::string& queue,
                      rabbitmq::Handler handler) {
  std::lock_guard lock(shared().mutex);
  shared().servingTasks.emplace_back([conn = std::move(conn), queue, handler = std::move(handler)](
                                         std::stop_token stop) { conn->Serve(queue, handler, stop); });
}

void resetSharedState() {
  std::vector<std::jthread> tasks;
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
