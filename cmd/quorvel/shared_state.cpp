/*
 * Lock-guarded accessors over the values that the state loop and the hot-plug task share. Each
 * getter copies its value out under the one mutex. Serving-task starts pass straight to
 * ServingTasks, which has a lock of its own.
 */
#include "cmd/quorvel/shared_state.h"

namespace agent {

std::shared_ptr<rabbitmq::Connection> SharedState::Conn() const {
  std::lock_guard lock(mutex_);
  // The returned shared_ptr copy keeps the connection alive for the caller even if SetConn later
  // replaces it.
  return conn_;
}

void SharedState::SetConn(std::shared_ptr<rabbitmq::Connection> conn) {
  std::lock_guard lock(mutex_);
  conn_ = std::move(conn);
}

peripheral::Peripheral SharedState::Lineprint() const {
  std::lock_guard lock(mutex_);
  return lineprint_;
}

void SharedState::SetLineprint(const peripheral::Peripheral& printer) {
  std::lock_guard lock(mutex_);
  lineprint_ = printer;
}

std::optional<peripheral::Peripheral> SharedState::TakeActivationCodeTurn() {
  std::lock_guard lock(mutex_);
  // The check and the mark happen under one lock, so of two concurrent callers only the first gets
  // the printer.
  if (!lineprint_.CanPrint || activationCodePrinted_) return std::nullopt;
  activationCodePrinted_ = true;
  return lineprint_;
}

bool SharedState::ActivationCodePrinted() const {
  std::lock_guard lock(mutex_);
  return activationCodePrinted_;
}

void SharedState::ClearActivationCodePrinted() {
  std::lock_guard lock(mutex_);
  activationCodePrinted_ = false;
}

bool SharedState::StartServingTask(std::shared_ptr<rabbitmq::Connection> conn, const std::string& queue,
                                   rabbitmq::Handler handler) {
  // Not under mutex_, because ServingTasks locks itself and Start may block on broker round trips.
  return servingTasks_.Start(std::move(conn), queue, std::move(handler));
}

}  // namespace agent
