#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace rabbitmq {

// A hand-off of capacity 0 between threads: Send returns only once a receiver
// has taken the value. Any number of senders and receivers may use it at the
// same time; values are taken in the order their senders got in. It is never
// closed. Thread-safe.
template <class T>
class Handoff {
 public:
  // Blocks until a receiver takes the value. False when `stop` was requested
  // first; the value is then dropped.
  bool Send(T value, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait(lock, stop, [&] { return !slot_.has_value(); })) {
      return false;
    }
    slot_ = std::move(value);
    const unsigned long long ticket = ++sent_;
    changed_.notify_all();
    if (changed_.wait(lock, stop, [&] { return taken_ >= ticket; })) {
      return true;
    }
    // Stopped while waiting: take the value back unless it went meanwhile.
    if (taken_ < ticket) {
      slot_.reset();
      --sent_;
      changed_.notify_all();
      return false;
    }
    return true;
  }

  // Hands `value` over only when a receiver is already waiting and no other
  // value is in the slot; never blocks. Otherwise false, and `value` stays
  // with the caller.
  bool TryHandToWaitingReceiver(T& value) {
    std::lock_guard lock(mutex_);
    if (receivers_ == 0 || slot_.has_value()) {
      return false;
    }
    slot_ = std::move(value);
    ++sent_;
    changed_.notify_all();
    return true;
  }

  // Blocks until a sender hands a value over; nullopt when `stop` was
  // requested first.
  std::optional<T> Receive(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ++receivers_;
    const bool got = changed_.wait(lock, stop, [&] { return slot_.has_value(); });
    --receivers_;
    if (!got) {
      return std::nullopt;
    }
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    ++taken_;
    changed_.notify_all();
    return value;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<T> slot_;
  unsigned long long sent_ = 0;
  unsigned long long taken_ = 0;
  int receivers_ = 0;
};

}  // namespace rabbitmq
