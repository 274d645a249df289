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

// Hand-offs of capacity 0: a sender waits until a receiver has taken its
// value, so nothing is ever queued between the two sides. Several
// rendezvous may share one HandOffGroup (one lock and one wake-up), which
// lets a receiver wait on all of them at once (ReceiveEither). Every
// operation is thread-safe; any number of senders and receivers may use one
// rendezvous. Waits end early when their stop token is asked to stop.
namespace agent {

struct HandOffGroup {
  std::mutex mutex;
  std::condition_variable_any changed;
};

template <class T>
class Rendezvous {
 public:
  explicit Rendezvous(std::shared_ptr<HandOffGroup> group = std::make_shared<HandOffGroup>())
      : group_(std::move(group)) {}
  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;

  // Offers the value and blocks until a receiver has taken it (true). When
  // stop is requested first, the value is withdrawn and false comes back.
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

  // Blocks until a sender offers a value and takes it; empty when stop is
  // requested first.
  std::optional<T> Receive(std::stop_token stop) {
    std::unique_lock lock(group_->mutex);
    if (!group_->changed.wait(lock, stop, [&] { return slot_.has_value(); })) return std::nullopt;
    return takeLocked();
  }

  const std::shared_ptr<HandOffGroup>& Group() const { return group_; }

 private:
  template <class A, class B>
  friend std::optional<std::variant<A, B>> ReceiveEither(Rendezvous<A>&, Rendezvous<B>&, std::stop_token);

  bool readyLocked() const { return slot_.has_value(); }
  T takeLocked() {
    T value = std::move(*slot_);
    slot_.reset();
    ++taken_;
    group_->changed.notify_all();
    return value;
  }

  std::shared_ptr<HandOffGroup> group_;
  std::optional<T> slot_;
  std::uint64_t offered_ = 0;
  std::uint64_t taken_ = 0;
};

// Waits on two rendezvous of one group and takes whichever delivers first
// (the first one when both are ready); empty when stop is requested first.
template <class A, class B>
std::optional<std::variant<A, B>> ReceiveEither(Rendezvous<A>& a, Rendezvous<B>& b, std::stop_token stop) {
  assert(a.group_ == b.group_);
  std::unique_lock lock(a.group_->mutex);
  if (!a.group_->changed.wait(lock, stop, [&] { return a.readyLocked() || b.readyLocked(); })) {
    return std::nullopt;
  }
  if (a.readyLocked()) return std::variant<A, B>(std::in_place_index<0>, a.takeLocked());
  return std::variant<A, B>(std::in_place_index<1>, b.takeLocked());
}

}  // namespace agent
