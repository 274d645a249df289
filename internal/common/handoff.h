#pragma once

#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>

// Hand-offs of capacity 0 between threads: Send returns only once a receiver
// has taken the value, so nothing is ever queued between the two sides. Any
// number of senders and receivers may use one hand-off at the same time;
// values are taken in the order their senders got in. A hand-off is never
// closed: waits end when their stop token is asked to stop. Every operation
// is thread-safe.
//
// Several hand-offs may share one HandoffGroup (one lock and one wake-up),
// which lets a receiver wait on two of them at once (ReceiveEither). A
// hand-off made without a group gets one of its own.
namespace common {

struct HandoffGroup {
  std::mutex mutex;
  std::condition_variable_any changed;
};

template <class T>
class Handoff {
 public:
  explicit Handoff(std::shared_ptr<HandoffGroup> group = std::make_shared<HandoffGroup>())
      : group_(std::move(group)) {}
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // Offers the value and blocks until a receiver has taken it (true). When
  // stop is requested first, the value is withdrawn and dropped, and false
  // comes back.
  bool Send(T value, std::stop_token stop) {
    std::unique_lock lock(group_->mutex);
    if (!group_->changed.wait(lock, stop, [&] { return !slot_.has_value(); })) return false;
    slot_.emplace(std::move(value));
    const std::uint64_t ticket = ++offered_;
    group_->changed.notify_all();
    if (group_->changed.wait(lock, stop, [&] { return taken_ >= ticket; })) return true;
    if (taken_ >= ticket) return true;
    // Not taken yet: the slot still holds this sender's value.
    slot_.reset();
    --offered_;
    group_->changed.notify_all();
    return false;
  }

  // Hands `value` over only when a receiver is already waiting in Receive
  // and no other value is in the slot; never blocks. Otherwise false, and
  // `value` stays with the caller. (A receiver waiting in ReceiveEither does
  // not count as waiting here.)
  bool TryHandToWaitingReceiver(T& value) {
    std::lock_guard lock(group_->mutex);
    if (receivers_ == 0 || slot_.has_value()) return false;
    slot_.emplace(std::move(value));
    ++offered_;
    group_->changed.notify_all();
    return true;
  }

  // Blocks until a sender offers a value and takes it; empty when stop is
  // requested first.
  std::optional<T> Receive(std::stop_token stop) {
    std::unique_lock lock(group_->mutex);
    ++receivers_;
    const bool got = group_->changed.wait(lock, stop, [&] { return slot_.has_value(); });
    --receivers_;
    if (!got) return std::nullopt;
    return takeLocked();
  }

  const std::shared_ptr<HandoffGroup>& Group() const { return group_; }

 private:
  template <class A, class B>
  friend std::optional<std::variant<A, B>> ReceiveEither(Handoff<A>&, Handoff<B>&, std::stop_token);

  bool readyLocked() const { return slot_.has_value(); }
  // Moved out as the optional it is: the link takes every request through
  // Receive, and this keeps it at one move of the value.
  std::optional<T> takeLocked() {
    std::optional<T> value(std::move(slot_));
    slot_.reset();
    ++taken_;
    group_->changed.notify_all();
    return value;
  }

  std::shared_ptr<HandoffGroup> group_;
  std::optional<T> slot_;
  std::uint64_t offered_ = 0;
  std::uint64_t taken_ = 0;
  int receivers_ = 0;  // threads waiting in Receive
};

// Waits on two hand-offs of one group and takes whichever delivers first
// (the first one when both are ready); empty when stop is requested first.
template <class A, class B>
std::optional<std::variant<A, B>> ReceiveEither(Handoff<A>& a, Handoff<B>& b, std::stop_token stop) {
  assert(a.group_ == b.group_);
  std::unique_lock lock(a.group_->mutex);
  if (!a.group_->changed.wait(lock, stop, [&] { return a.readyLocked() || b.readyLocked(); })) {
    return std::nullopt;
  }
  if (a.readyLocked()) return std::variant<A, B>(std::in_place_index<0>, std::move(*a.takeLocked()));
  return std::variant<A, B>(std::in_place_index<1>, std::move(*b.takeLocked()));
}

}  // namespace common
