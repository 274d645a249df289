/*
 * Tests Rendezvous, a hand-off of capacity 0 whose Send blocks until a receiver takes the value or
 * the sender's stop token is requested. It also tests ReceiveEither, which waits on two Rendezvous
 * built on one HandOffGroup. ReceiveEither returns a variant whose index names the one that
 * delivered. Sleeps give the other thread time to block before the main thread acts.
 */
#include "quorvel/rendezvous.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace agent {
namespace {

TEST(Rendezvous, SenderWaitsUntilTheValueIsTaken) {
  Rendezvous<int> handOff;
  std::atomic<bool> sent{false};
  std::jthread sender([&](std::stop_token stop) {
    EXPECT_TRUE(handOff.Send(7, stop));
    sent = true;
  });
  // If Send returned without a receiver, sent would already be true here.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(sent.load()) << "a hand-off of capacity 0 must not complete before it is taken";
  auto value = handOff.Receive(std::stop_token{});
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Rendezvous, StopWithdrawsAnUntakenValue) {
  Rendezvous<int> handOff;
  std::stop_source source;
  std::atomic<int> result{-1};
  // A plain thread with its own stop_source lets the test choose when the stop comes. result stays
  // -1 until Send returns, then becomes 1 or 0.
  std::thread sender([&] { result = handOff.Send(1, source.get_token()) ? 1 : 0; });
  std::this_thread::sleep_for(50ms);
  source.request_stop();
  sender.join();
  EXPECT_EQ(result.load(), 0);
  // The withdrawn value is gone: a receiver that is stopped at once gets nothing.
  std::stop_source stopped;
  stopped.request_stop();
  // A value still held after the withdrawal would be handed to this receiver instead of nothing.
  EXPECT_FALSE(handOff.Receive(stopped.get_token()).has_value());
}

TEST(Rendezvous, ValuesOfSeveralSendersArriveOneByOneInFull) {
  Rendezvous<int> handOff;
  // 4 senders of 200 values each give 800 distinct values 0..799; sender 1's fifth value (i = 4)
  // is 1*200+4 = 204.
  constexpr int senders = 4, each = 200;
  std::vector<std::jthread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s](std::stop_token stop) {
      for (int i = 0; i < each; ++i) ASSERT_TRUE(handOff.Send(s * each + i, stop));
    });
  }
  std::vector<int> seen(senders * each, 0);
  for (int i = 0; i < senders * each; ++i) {
    auto v = handOff.Receive(std::stop_token{});
    ASSERT_TRUE(v.has_value());
    seen[static_cast<size_t>(*v)]++;
  }
  // A count of exactly 1 everywhere means no value was lost or delivered twice.
  for (int count : seen) EXPECT_EQ(count, 1);
}

TEST(Rendezvous, ReceiveEitherTakesWhicheverDelivers) {
  // Both Rendezvous share this group so that one ReceiveEither can wait on either of them.
  auto group = std::make_shared<HandOffGroup>();
  Rendezvous<int> numbers(group);
  Rendezvous<std::string> texts(group);
  std::jthread textSender([&](std::stop_token stop) { texts.Send("boom", stop); });
  auto got = ReceiveEither(numbers, texts, std::stop_token{});
  ASSERT_TRUE(got.has_value());
  // Index 1 is the second argument, texts.
  ASSERT_EQ(got->index(), 1u);
  EXPECT_EQ(std::get<1>(*got), "boom");

  std::jthread numberSender([&](std::stop_token stop) { numbers.Send(3, stop); });
  got = ReceiveEither(numbers, texts, std::stop_token{});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->index(), 0u);
  EXPECT_EQ(std::get<0>(*got), 3);
}

TEST(Rendezvous, ReceiveEitherEndsOnStop) {
  auto group = std::make_shared<HandOffGroup>();
  Rendezvous<int> a(group);
  Rendezvous<long> b(group);
  std::stop_source source;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    source.request_stop();
  });
  // Nothing is ever sent, so only the stop after 50 ms ends the wait, with an empty result.
  EXPECT_FALSE(ReceiveEither(a, b, source.get_token()).has_value());
  stopper.join();
}

}  // namespace
}  // namespace agent
