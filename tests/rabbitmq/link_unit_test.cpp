// Parts of the link that need no broker.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rabbitmq/client.h"
#include "rabbitmq/connection.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

rabbitmq::Delivery delivery(const std::string& body) {
  rabbitmq::Delivery d;
  d.Body = body;
  return d;
}

// Records what a thread receives, readable from another.
struct Received {
  std::mutex mutex;
  std::vector<std::string> bodies;
  void Add(const std::string& b) {
    std::lock_guard lock(mutex);
    bodies.push_back(b);
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mutex);
    return bodies;
  }
  bool WaitFor(std::size_t n) {
    return testsupport::WaitFor([&] { return Get().size() >= n; }, 2s, 2ms);
  }
};

TEST(LinkUnitTest, SubscriptionForwardsStraightOnlyToAWaitingReceiver) {
  auto handoff = std::make_shared<rabbitmq::Deliveries>();
  rabbitmq::Subscription stream;
  stream.ForwardTo(handoff);
  Received atReader, atReceiver;
  // The stream's reader keeps what it gets, so anything at the receiver came
  // straight from Push.
  std::jthread reader([&](std::stop_token stop) {
    while (auto d = stream.Next(stop)) atReader.Add(d->Body);
  });
  auto receiver = std::make_unique<std::jthread>([&](std::stop_token stop) {
    while (auto d = handoff->Receive(stop)) atReceiver.Add(d->Body);
  });
  std::this_thread::sleep_for(50ms);  // both wait now
  stream.Push(delivery("straight"));
  ASSERT_TRUE(atReceiver.WaitFor(1));
  receiver.reset();  // nobody receives any more
  stream.Push(delivery("queued"));
  ASSERT_TRUE(atReader.WaitFor(1));
  EXPECT_EQ(atReceiver.Get(), std::vector<std::string>{"straight"});
  EXPECT_EQ(atReader.Get(), std::vector<std::string>{"queued"});
  stream.End();
}

TEST(LinkUnitTest, ACancelledStreamHandsOutWhatItHoldsAnEndedOneDropsIt) {
  struct Case {
    const char* name;
    void (rabbitmq::Subscription::*end)();
    std::vector<std::string> handedOut;
  } cases[] = {
      // The channel lives on and must acknowledge them.
      {"cancelled by the broker", &rabbitmq::Subscription::Cancel, {"1", "2", "3"}},
      // The broker has put them back.
      {"channel ended", &rabbitmq::Subscription::End, {}},
  };
  for (const auto& c : cases) {
    rabbitmq::Subscription stream;
    for (const char* body : {"1", "2", "3"}) stream.Push(delivery(body));
    (stream.*c.end)();
    stream.Push(delivery("after the end"));
    std::vector<std::string> got;
    while (auto d = stream.Next(std::stop_token())) got.push_back(d->Body);
    EXPECT_EQ(got, c.handedOut) << c.name;
  }
  // A reader waiting on an empty stream learns of the cancel.
  rabbitmq::Subscription stream;
  std::atomic<bool> ended{false};
  std::jthread reader([&] { ended = !stream.Next(std::stop_token()).has_value(); });
  std::this_thread::sleep_for(20ms);
  stream.Cancel();
  reader.join();
  EXPECT_TRUE(ended);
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
