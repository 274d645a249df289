// Parts of the link that need no broker.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "rabbitmq/client.h"
#include "rabbitmq/connection.h"
#include "rabbitmq/handoff.h"

using namespace std::chrono_literals;

namespace {

TEST(LinkUnitTest, HandoffSendWaitsForTheReceiver) {
  rabbitmq::Handoff<int> handoff;
  std::atomic<bool> sent{false};
  std::jthread sender([&](std::stop_token stop) {
    EXPECT_TRUE(handoff.Send(1, stop));
    sent = true;
    EXPECT_TRUE(handoff.Send(2, stop));
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(sent.load()) << "capacity 0: nothing is taken yet";
  std::stop_source never;
  EXPECT_EQ(handoff.Receive(never.get_token()), 1);
  EXPECT_EQ(handoff.Receive(never.get_token()), 2);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(LinkUnitTest, HandoffStopsWaitingSenderAndReceiver) {
  rabbitmq::Handoff<int> handoff;
  std::jthread sender([&](std::stop_token stop) { EXPECT_FALSE(handoff.Send(7, stop)); });
  std::this_thread::sleep_for(50ms);
  sender.request_stop();
  sender.join();
  std::stop_source source;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    source.request_stop();
  });
  EXPECT_EQ(handoff.Receive(source.get_token()), std::nullopt) << "the stopped sender took its value back";
}

TEST(LinkUnitTest, ErrorTextsHaveTheClientsForm) {
  EXPECT_EQ(rabbitmq::NotOpenError().Text(), "Exception (504) Reason: \"channel/connection is not open\"");
  EXPECT_EQ(rabbitmq::ChannelIdSpaceExhaustedError().Text(), "Exception (504) Reason: \"channel id space exhausted\"");
  EXPECT_EQ(rabbitmq::AmqpError(404, "NOT_FOUND - no queue 'a\"b\n'").Text(),
            "Exception (404) Reason: \"NOT_FOUND - no queue 'a\\\"b\\n'\"");
}

TEST(LinkUnitTest, DelayIsFiveSecondsAndSleepStops) {
  EXPECT_EQ(rabbitmq::delay.load(), 5s);
  std::stop_source source;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    source.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rabbitmq::SleepDelay(source.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  rabbitmq::delay.store(30ms);
  EXPECT_TRUE(rabbitmq::SleepDelay(std::stop_token()));
  rabbitmq::delay.store(5s);
}

}  // namespace
