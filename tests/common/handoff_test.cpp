/*
 * These tests cover Handoff<T>, a channel with no buffer. Send blocks until a receiver takes the
 * value and returns false when its stop token fires first, and the value it held is then gone.
 * Receive returns an optional that is empty when stopped. TryHandToWaitingReceiver delivers only
 * to a receiver that is already blocked. Handoffs built on one shared HandoffGroup can be awaited
 * together through ReceiveEither. Sleeps give the other thread time to reach its blocking call, so
 * some checks depend on timing.
 */
#include "common/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace common {
namespace {

TEST(Handoff, SenderWaitsUntilEachValueIsTaken) {
  Handoff<int> handoff;
  std::atomic<bool> sent{false};
  std::jthread sender([&](std::stop_token stop) {
    EXPECT_TRUE(handoff.Send(1, stop));
    sent = true;
    EXPECT_TRUE(handoff.Send(2, stop));
  });
  // If Send returned without a taker, the sender would have set sent during this pause.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(sent.load()) << "a hand-off of capacity 0 must not complete before it is taken";
  std::stop_source never;
  // The source is never stopped, so its token lets Receive block until a value arrives.
  EXPECT_EQ(handoff.Receive(never.get_token()), 1);
  EXPECT_EQ(handoff.Receive(never.get_token()), 2);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Handoff, StopWithdrawsAnUntakenValueAndEndsAWaitingReceiver) {
  Handoff<int> handoff;
  // No receiver ever runs, so Send can only end through the stop requested below.
  std::jthread sender([&](std::stop_token stop) { EXPECT_FALSE(handoff.Send(7, stop)); });
  std::this_thread::sleep_for(50ms);
  sender.request_stop();
  sender.join();
  // The withdrawn value is gone: a receiver that is stopped at once gets nothing...
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(handoff.Receive(stopped.get_token()).has_value());
  // ...and one that waits ends with nothing when it is stopped.
  std::stop_source source;
  // This jthread is joined when the test's scope ends, after Receive has already returned.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    source.request_stop();
  });
  EXPECT_EQ(handoff.Receive(source.get_token()), std::nullopt) << "the stopped sender took its value back";
}

TEST(Handoff, ValuesOfSeveralSendersArriveOneByOneInFull) {
  Handoff<int> handoff;
  // The 800 values 0 to 799 are all distinct: sender 2's sixth value is 2 * 200 + 5 = 405.
  constexpr int senders = 4, each = 200;
  std::vector<std::jthread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s](std::stop_token stop) {
      // ASSERT_TRUE inside the lambda only returns from that lambda, not from the test.
      for (int i = 0; i < each; ++i) ASSERT_TRUE(handoff.Send(s * each + i, stop));
    });
  }
  std::vector<int> seen(senders * each, 0);
  for (int i = 0; i < senders * each; ++i) {
    // A default-constructed stop_token can never be stopped, so each Receive waits for a sender.
    auto v = handoff.Receive(std::stop_token{});
    ASSERT_TRUE(v.has_value());
    seen[static_cast<size_t>(*v)]++;
  }
  // A count other than 1 means a value was lost or delivered twice.
  for (int count : seen) EXPECT_EQ(count, 1);
}

TEST(Handoff, TakesADirectValueOnlyFromAWaitingReceiver) {
  Handoff<int> handoff;
  int value = 1;
  // Delivery fails at once when no Receive is blocked; the value is not queued.
  EXPECT_FALSE(handoff.TryHandToWaitingReceiver(value)) << "nobody waits";
  std::atomic<int> got{0};
  std::jthread receiver([&](std::stop_token stop) { got = handoff.Receive(stop).value_or(-1); });
  int two = 2;
  while (!handoff.TryHandToWaitingReceiver(two)) std::this_thread::yield();
  receiver.join();
  EXPECT_EQ(got.load(), 2);
}

TEST(Handoff, ReceiveEitherTakesWhicheverDelivers) {
  // Both channels share one group so that ReceiveEither can wait on them together.
  auto group = std::make_shared<HandoffGroup>();
  Handoff<int> numbers(group);
  Handoff<std::string> texts(group);
  std::jthread textSender([&](std::stop_token stop) { texts.Send("boom", stop); });
  auto got = ReceiveEither(numbers, texts, std::stop_token{});
  ASSERT_TRUE(got.has_value());
  // The variant index names the argument that delivered: 1 is texts, the second.
  ASSERT_EQ(got->index(), 1u);
  EXPECT_EQ(std::get<1>(*got), "boom");

  std::jthread numberSender([&](std::stop_token stop) { numbers.Send(3, stop); });
  got = ReceiveEither(numbers, texts, std::stop_token{});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->index(), 0u);
  EXPECT_EQ(std::get<0>(*got), 3);
}

TEST(Handoff, ReceiveEitherEndsOnStop) {
  auto group = std::make_shared<HandoffGroup>();
  Handoff<int> a(group);
  Handoff<long> b(group);
  std::stop_source source;
  // A plain std::thread, unlike jthread, must be joined explicitly before it is destroyed.
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    source.request_stop();
  });
  EXPECT_FALSE(ReceiveEither(a, b, source.get_token()).has_value());
  stopper.join();
}

}  // namespace
}  // namespace common
