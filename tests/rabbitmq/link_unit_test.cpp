// Parts of the link that need no broker.

#include <amqp.h>
#include <amqp_framing.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rabbitmq/client.h"
#include "rabbitmq/connection.h"
#include "rabbitmq/engine.h"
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

// Frames as the I/O thread gets them from rabbitmq-c, for channel 1.
struct Frames {
  rabbitmq::ConnectionCore core;
  std::shared_ptr<rabbitmq::Subscription> stream = std::make_shared<rabbitmq::Subscription>();

  Frames() {
    rabbitmq::ChannelState& ch = core.channels[1];
    ch.shared = std::make_shared<rabbitmq::ChannelShared>();
    ch.consumers["c"] = stream;
  }
  void Deliver(std::uint64_t tag) {
    amqp_basic_deliver_t d{};
    d.consumer_tag = amqp_cstring_bytes("c");
    d.delivery_tag = tag;
    amqp_frame_t f{};
    f.frame_type = AMQP_FRAME_METHOD;
    f.channel = 1;
    f.payload.method.id = AMQP_BASIC_DELIVER_METHOD;
    f.payload.method.decoded = &d;
    core.handleFrame(f);
  }
  void Header(std::uint64_t bodySize) {
    amqp_basic_properties_t props{};
    amqp_frame_t f{};
    f.frame_type = AMQP_FRAME_HEADER;
    f.channel = 1;
    f.payload.properties.class_id = AMQP_BASIC_CLASS;
    f.payload.properties.body_size = bodySize;
    f.payload.properties.decoded = &props;
    core.handleFrame(f);
  }
  // A body frame of `len` bytes; only the first bytes.size() of them are
  // real, which is all a body that is held may have.
  void Body(const std::string& bytes, std::size_t len) {
    amqp_frame_t f{};
    f.frame_type = AMQP_FRAME_BODY;
    f.channel = 1;
    f.payload.body_fragment.bytes = const_cast<char*>(bytes.data());
    f.payload.body_fragment.len = len;
    core.handleFrame(f);
  }
  std::optional<rabbitmq::Delivery> Next() {
    std::stop_source stopped;
    stopped.request_stop();  // only what is queued already
    return stream->Next(stopped.get_token());
  }
};

TEST(LinkUnitTest, BodyThatCannotBeHeldIsPassedOverAndTheDeliveryGoesOn) {
  struct Case {
    const char* what;
    std::uint64_t announced;
    std::uint64_t limit;
  };
  const std::uint64_t beyondString = std::uint64_t{std::string().max_size()} + 1;
  std::vector<Case> cases = {
      {"over the limit", 100, 99},
      {"beyond what a string can hold", beyondString, std::numeric_limits<std::uint64_t>::max()},
  };
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Within what a string can hold but beyond any address space: the
  // allocation itself fails. (The sanitizers end the process there.)
  if (std::uint64_t{1} << 61 < beyondString) {
    cases.push_back({"beyond the address space", std::uint64_t{1} << 61, std::numeric_limits<std::uint64_t>::max()});
  }
#endif
  const std::string filler(64, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rabbitmq::maxBodySize.store(c.limit);
    Frames frames;
    frames.Deliver(7);
    frames.Header(c.announced);
    // The body's bytes are never read: frames that claim more than they
    // carry show it.
    std::uint64_t left = c.announced;
    while (left > 0) {
      EXPECT_FALSE(frames.Next()) << "nothing before the whole body has come";
      const auto len = static_cast<std::size_t>(
          std::min<std::uint64_t>(left, std::numeric_limits<std::size_t>::max() / 2));
      frames.Body(filler, len);
      left -= len;
    }
    auto passed = frames.Next();
    ASSERT_TRUE(passed);
    EXPECT_TRUE(passed->TooLarge);
    EXPECT_EQ(passed->BodySize, c.announced);
    EXPECT_EQ(passed->Body, "");
    EXPECT_EQ(passed->DeliveryTag, 7u);
    EXPECT_TRUE(passed->Acker) << "it is acknowledged like any other";
    // The next one on the channel is whole.
    frames.Deliver(8);
    frames.Header(filler.size() + 1);
    frames.Body(filler, filler.size());
    frames.Body("!", 1);
    auto next = frames.Next();
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->TooLarge);
    EXPECT_EQ(next->Body, filler + "!");
    EXPECT_EQ(next->BodySize, filler.size() + 1);
    EXPECT_FALSE(frames.core.finished) << "the connection stays";
  }
  rabbitmq::maxBodySize.store(std::numeric_limits<std::uint64_t>::max());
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
