/*
 * Implements the waiting side of connection and channel ends and of consumer deliveries. Ending
 * records the first CloseNotice and passes it to its CloseListeners, each of which keeps only the
 * first notice it gets and wakes its waiters. Subscription is a queue that the I/O thread fills
 * through Push and readers empty through Next. End drops what is queued, while Cancel lets readers
 * take what is left.
 */
#include "rabbitmq/engine.h"

namespace rabbitmq {

using common::Error;

std::optional<CloseNotice> CloseListener::Wait(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait(lock, stop, [&] { return notice_.has_value(); })) {
    return std::nullopt;
  }
  return notice_;
}

std::optional<CloseNotice> CloseListener::WaitFor(std::stop_token stop, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // nullopt both when stop is requested and when limit passes with no notice.
  if (!changed_.wait_for(lock, stop, limit, [&] { return notice_.has_value(); })) {
    return std::nullopt;
  }
  return notice_;
}

void CloseListener::Notify(const CloseNotice& notice) {
  std::lock_guard lock(mutex_);
  if (!notice_) {
    notice_ = notice;
    changed_.notify_all();
  }
}

std::optional<Delivery> Subscription::Next(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  ++readers_;
  const bool woken = changed_.wait(lock, stop, [&] { return ended_ || !queue_.empty(); });
  --readers_;
  if (!woken || queue_.empty()) {
    return std::nullopt;  // stopped, or ended with nothing left to hand out
  }
  Delivery d = std::move(queue_.front());
  queue_.pop_front();
  return d;
}

void Subscription::ForwardTo(std::shared_ptr<common::Handoff<Delivery>> handoff) {
  std::lock_guard lock(mutex_);
  forward_ = std::move(handoff);
}

void Subscription::Push(Delivery delivery) {
  std::lock_guard lock(mutex_);
  // A direct hand-off happens only while a reader waits in Next and nothing is queued ahead, so
  // deliveries keep their order. TryHandToWaitingReceiver never blocks and leaves the delivery
  // here when it fails.
  if (!ended_ && forward_ && readers_ > 0 && queue_.empty() && forward_->TryHandToWaitingReceiver(delivery)) {
    return;
  }
  // After End or Cancel, new deliveries are dropped.
  if (!ended_) {
    queue_.push_back(std::move(delivery));
    changed_.notify_all();
  }
}

void Subscription::End() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  queue_.clear();
  changed_.notify_all();
}

void Subscription::Cancel() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

Error Delivery::Ack(bool multiple) const {
  if (!Acker) {
    return Error("delivery not initialized");
  }
  return Acker->Ack(DeliveryTag, multiple);
}

std::shared_ptr<CloseListener> Ending::Listen() {
  auto listener = std::make_shared<CloseListener>();
  std::lock_guard lock(mutex_);
  // The notice is checked under the lock End sets it with, so a listener is either in the list End
  // takes or is notified here.
  if (notice_) {
    listener->Notify(*notice_);
  } else {
    listeners_.push_back(listener);
  }
  return listener;
}

void Ending::End(const CloseNotice& notice) {
  std::vector<std::shared_ptr<CloseListener>> listeners;
  {
    std::lock_guard lock(mutex_);
    if (notice_) {
      return;
    }
    notice_ = notice;
    // Listeners are notified outside the lock, so one that calls back into this Ending cannot
    // deadlock.
    listeners.swap(listeners_);
  }
  for (auto& l : listeners) {
    l->Notify(notice);
  }
}

bool Ending::Ended() const {
  std::lock_guard lock(mutex_);
  return notice_.has_value();
}

}  // namespace rabbitmq
