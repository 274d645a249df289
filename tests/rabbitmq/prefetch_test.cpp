// The prefetch limit of the link's subscriptions across every kind of
// recovery, what a backlog that piled up meanwhile costs the process once the
// link takes it, and the requests the link holds when the broker cancels its
// subscription. Closes the link's connections and stops and starts the
// broker, so it runs on the tests' private node (QUORVEL_PRIVATE_BROKER), in
// turn with the other tests on it. Delays are shortened.

#include <malloc.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include "footprint.h"
#include "private_broker.h"
#include "rabbitmq/connection.h"
#include "requester.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

using testsupport::WaitFor;

// The link logs in as a user of its own, so that its connections can be
// closed, and its logins refused, without the test's.
const std::string linkUser = "quorvel-link";
const std::string linkPassword = "prefetch-test";

// One consumer as the broker lists it.
struct ListedConsumer {
  std::string channelPid;
  int prefetchCount = -1;
};

// The next delivery, or nothing after `limit`.
std::optional<rabbitmq::Delivery> receiveWithin(rabbitmq::Deliveries& deliveries, std::chrono::milliseconds limit) {
  std::stop_source timeUp;
  std::jthread timer([&](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    if (!never.wait_for(lock, stop, limit, [] { return false; }) && !stop.stop_requested()) {
      timeUp.request_stop();
    }
  });
  return deliveries.Receive(timeUp.get_token());
}

// A requester as guest on the node.
testbroker::Requester requesterOn(const testbroker::PrivateBroker& broker) {
  return testbroker::Requester("/", broker.Port());
}

struct BrokerRestorer {
  const testbroker::PrivateBroker& broker;
  ~BrokerRestorer() { broker.Ctl({"start_app"}); }
};

class LinkPrefetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Available()) << "needs the private broker: run through ctest (QUORVEL_PRIVATE_BROKER)";
    broker_.Ctl({"add_user", linkUser, linkPassword});  // fails when the user exists already
    ASSERT_TRUE(allowLink());
    rabbitmq::delay.store(300ms);
  }
  void TearDown() override {
    allowLink();
    rabbitmq::delay.store(5s);
  }

  bool allowLink() { return broker_.Ctl({"set_permissions", "-p", "/", linkUser, ".*", ".*", ".*"}); }
  std::string linkUrl() const { return broker_.Url(linkUser, linkPassword); }
  testbroker::Requester requester() const { return requesterOn(broker_); }

  // The consumer `tag` of `queue`; nothing when the broker lists none.
  std::optional<ListedConsumer> consumer(const std::string& queue, const std::string& tag) const {
    // The columns come in this order whatever order they are asked in.
    auto listing =
        broker_.Query({"list_consumers", "-p", "/", "queue_name", "channel_pid", "consumer_tag", "prefetch_count"});
    std::istringstream lines(listing.value_or(""));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string name, pid, consumerTag, prefetch;
      if (std::getline(fields, name, '\t') && std::getline(fields, pid, '\t') &&
          std::getline(fields, consumerTag, '\t') && std::getline(fields, prefetch) && name == queue && consumerTag == tag) {
        return ListedConsumer{pid, std::atoi(prefetch.c_str())};
      }
    }
    return std::nullopt;
  }

  // The requests delivered to the link and not yet acknowledged, over all
  // its channels; -1 when the broker cannot tell.
  int linkUnacknowledged() const {
    auto listing = broker_.Query({"list_channels", "user", "messages_unacknowledged"});
    if (!listing) return -1;
    int unacknowledged = 0;
    std::istringstream lines(*listing);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string user, count;
      if (std::getline(fields, user, '\t') && std::getline(fields, count) && user == linkUser) {
        unacknowledged += std::atoi(count.c_str());
      }
    }
    return unacknowledged;
  }

  testbroker::PrivateBroker broker_;
};

// A Channel subscribed as a served queue is (prefetch 1 through
// Channel::Qos, exclusive, acknowledged), with nobody taking its deliveries
// until the test does.
struct Subscribed {
  std::shared_ptr<rabbitmq::Connection> conn;
  std::shared_ptr<rabbitmq::Channel> channel;
  std::shared_ptr<rabbitmq::Deliveries> deliveries;
  std::string queue;
  std::string tag;
};

Subscribed subscribe(const std::string& url, const std::string& queue, bool withQos) {
  Subscribed s;
  s.queue = queue;
  s.tag = "consumer-" + queue;
  auto [conn, err] = rabbitmq::Dial(url);
  EXPECT_FALSE(err) << err.Text();
  if (err) return s;
  s.conn = conn;
  auto [channel, chErr] = conn->Channel();
  EXPECT_FALSE(chErr) << chErr.Text();
  if (chErr) return s;
  s.channel = channel;
  auto [declared, declareErr] = channel->Client()->QueueDeclare(queue, false, true, false, false, false,
                                                                {{"x-queue-type", std::string("classic")}});
  EXPECT_FALSE(declareErr) << declareErr.Text();
  if (withQos) {
    common::Error qosErr = channel->Qos(1, 0, false);
    EXPECT_FALSE(qosErr) << qosErr.Text();
  }
  auto [deliveries, consumeErr] = channel->Consume(queue, s.tag, false, true, false, false, {});
  EXPECT_FALSE(consumeErr) << consumeErr.Text();
  s.deliveries = deliveries;
  return s;
}

// How the broker ends what the link had: returns once the link has seen it.
struct Fault {
  const char* name;  // of the test
  std::function<void(const testbroker::PrivateBroker&, Subscribed&)> bringAbout;
  // Whether the subscription is made again on the client channel that lived on.
  bool sameChannel = false;
};

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

const Fault faults[] = {
    {"ConnectionClosedByTheBroker",
     [](const testbroker::PrivateBroker& broker, Subscribed& s) {
       auto ended = s.conn->Client();
       ASSERT_TRUE(broker.Ctl({"close_all_user_connections", linkUser, "prefetch test"}));
       ASSERT_TRUE(WaitFor([&] { return ended->IsClosed(); }, 30s));
     }},
    {"BrokerRestarted",
     [](const testbroker::PrivateBroker& broker, Subscribed& s) {
       auto ended = s.conn->Client();
       {
         BrokerRestorer restorer{broker};
         ASSERT_TRUE(broker.Ctl({"stop_app"}));
         ASSERT_TRUE(WaitFor([&] { return ended->IsClosed(); }, 30s));
       }
       ASSERT_TRUE(broker.Ctl({"await_startup"}));
     }},
    {"ChannelClosedByTheBroker",
     [](const testbroker::PrivateBroker&, Subscribed& s) {
       // Declared again with other properties on the link's own channel:
       // the broker ends that channel with 406 and leaves the connection.
       auto ended = s.channel->Client();
       auto [info, err] = ended->QueueDeclare(s.queue, false, false, false, false, false, {});
       ASSERT_NE(err.Text().find("Exception (406)"), std::string::npos) << err.Text();
       ASSERT_TRUE(WaitFor([&] { return ended->IsClosed(); }, 30s));
       EXPECT_FALSE(s.conn->Client()->IsClosed());
     }},
    {"SubscriptionCancelledQueueBackAtOnce",
     [](const testbroker::PrivateBroker& broker, Subscribed& s) {
       // The queue is back before the link subscribes again, on the channel
       // that lived on.
       auto req = requesterOn(broker);
       req.Delete(s.queue);
       req.Declare(s.queue, true);
     },
     true},
    {"SubscriptionCancelledQueueBackLater",
     [](const testbroker::PrivateBroker& broker, Subscribed& s) {
       // Meanwhile the broker refuses to subscribe to a queue it does not
       // know and ends the channel: the subscription is made on a replacement.
       auto ended = s.channel->Client();
       auto req = requesterOn(broker);
       req.Delete(s.queue);
       ASSERT_TRUE(WaitFor([&] { return ended->IsClosed(); }, 30s));
       req.Declare(s.queue, true);
     }},
};

class LinkPrefetchAfter : public LinkPrefetchTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(LinkPrefetchAfter, TheSubscriptionMadeAgainHasPrefetchOne) {
  const Fault& fault = GetParam();
  testsupport::LogCapture log;
  const std::string queue = testbroker::UniqueName("prefetch");
  Subscribed s = subscribe(linkUrl(), queue, true);
  ASSERT_TRUE(s.deliveries);
  std::optional<ListedConsumer> before;
  ASSERT_TRUE(WaitFor([&] { return (before = consumer(queue, s.tag)).has_value(); }, 60s));
  EXPECT_EQ(before->prefetchCount, 1);

  fault.bringAbout(broker_, s);
  if (HasFatalFailure()) return;
  std::optional<ListedConsumer> after;
  ASSERT_TRUE(WaitFor(
      [&] {
        after = consumer(queue, s.tag);
        return after && (fault.sameChannel || after->channelPid != before->channelPid);
      },
      60s));
  EXPECT_EQ(after->prefetchCount, 1);

  // A backlog: the broker hands the link one request at a time.
  auto req = requester();
  constexpr int backlog = 5;
  for (int i = 0; i < backlog; ++i) req.Publish(queue, std::to_string(i), "", std::to_string(i));
  int held = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        held = linkUnacknowledged();
        return held >= 1 && held + req.MessageCount(queue) == backlog;
      },
      60s));
  EXPECT_EQ(held, 1);
  for (int i = 0; i < backlog; ++i) {
    auto delivery = receiveWithin(*s.deliveries, 30s);
    ASSERT_TRUE(delivery) << i;
    EXPECT_EQ(delivery->Body, std::to_string(i));
    EXPECT_FALSE(delivery->Ack(false));
  }
  EXPECT_TRUE(WaitFor([&] { return linkUnacknowledged() == 0; }, 60s));
  s.channel->Close();
  req.Delete(queue);
  EXPECT_TRUE(log.Messages().empty()) << testing::PrintToString(log.Messages());
}

INSTANTIATE_TEST_SUITE_P(Link, LinkPrefetchAfter, ::testing::ValuesIn(faults),
                         [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

TEST_F(LinkPrefetchTest, RequestsHeldWhenTheBrokerCancelsTheSubscriptionAreHandedOnAndAcknowledged) {
  // Long enough that the link does not subscribe again (and, the queue being
  // gone, lose its channel) while the test takes what it held.
  rabbitmq::delay.store(10min);
  const std::string queue = testbroker::UniqueName("cancelled");
  // No prefetch limit: every request goes to the link at once.
  Subscribed s = subscribe(linkUrl(), queue, false);
  ASSERT_TRUE(s.deliveries);
  ASSERT_TRUE(WaitFor([&] { return consumer(queue, s.tag).has_value(); }, 60s));
  auto req = requester();
  constexpr int inFlight = 5;
  for (int i = 0; i < inFlight; ++i) req.Publish(queue, std::to_string(i), "", std::to_string(i));
  ASSERT_TRUE(WaitFor([&] { return linkUnacknowledged() == inFlight; }, 60s));
  auto channel = s.channel->Client();

  req.Delete(queue);
  ASSERT_TRUE(WaitFor([&] { return !consumer(queue, s.tag).has_value(); }, 60s));
  // The cancel the broker sent has reached the link by now; nothing outside
  // the link shows the moment.
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < inFlight; ++i) {
    auto delivery = receiveWithin(*s.deliveries, 30s);
    ASSERT_TRUE(delivery) << "request " << i << " was dropped";
    EXPECT_EQ(delivery->Body, std::to_string(i));
    EXPECT_FALSE(delivery->Ack(false));
  }
  EXPECT_TRUE(WaitFor([&] { return linkUnacknowledged() == 0; }, 60s));
  EXPECT_EQ(s.channel->Client(), channel);
  EXPECT_FALSE(channel->IsClosed()) << "the channel lived on throughout";
  s.channel->Close();
}

TEST_F(LinkPrefetchTest, ABacklogTakenAfterARecoveryPeaksWithinAFewBodiesOfSteady) {
  ::mallopt(M_MMAP_THRESHOLD, 512 * 1024);  // as the agent's start-up sets it
  testsupport::LogCapture log;
  const std::string queue = testbroker::UniqueName("backlog");
  auto [conn, err] = rabbitmq::Dial(linkUrl());
  ASSERT_FALSE(err) << err.Text();
  auto answer = [](const std::string& body) { return std::pair{std::to_string(body.size()), common::Error()}; };
  std::jthread serving([&, conn = conn](std::stop_token stop) { conn->Serve(queue, answer, stop); });
  const std::string tag = "consumer-" + queue;
  ASSERT_TRUE(WaitFor([&] { return consumer(queue, tag).has_value(); }, 60s));

  constexpr std::int64_t bodyBytes = 1 << 20;
  const std::string body(bodyBytes, 'b');
  auto req = requester();
  for (int i = 0; i < 5; ++i) {
    const std::string id = "warm-up-" + std::to_string(i);
    req.Request(queue, body, id);
    auto reply = req.ReplyFor(id, 60s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Body, std::to_string(bodyBytes));
  }
  std::this_thread::sleep_for(200ms);
  const testbroker::Footprint steady = testbroker::ReadFootprint();

  // The outage: the link's connection is closed, and it may not log in again
  // until the backlog has piled up in the queue.
  auto ended = conn->Client();
  ASSERT_TRUE(broker_.Ctl({"clear_permissions", "-p", "/", linkUser}));
  ASSERT_TRUE(broker_.Ctl({"close_all_user_connections", linkUser, "prefetch test"}));
  ASSERT_TRUE(WaitFor([&] { return ended->IsClosed(); }, 30s));
  ended.reset();
  constexpr int backlog = 120;
  for (int i = 0; i < backlog; ++i) req.Request(queue, body, std::to_string(i));
  ASSERT_TRUE(WaitFor([&] { return req.MessageCount(queue) == backlog; }, 60s));
  std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM starts again from VmRSS
  ASSERT_TRUE(allowLink());

  std::set<std::string> answered;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (answered.size() < backlog && std::chrono::steady_clock::now() < deadline) {
    if (auto reply = req.NextReply(1s)) {
      EXPECT_EQ(reply->Body, std::to_string(bodyBytes));
      answered.insert(reply->CorrelationId);
    }
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(backlog));
  std::this_thread::sleep_for(200ms);
  const testbroker::Footprint after = testbroker::ReadFootprint();
  const std::int64_t bodyKb = bodyBytes / 1024;
  std::cout << "steady: " << steady << "\nafter:  " << after << "\npeak above steady over a backlog of "
            << backlog << " bodies of " << bodyKb << " kB: " << after.VmHwmKb - steady.VmRssKb << " kB\n";
  auto listed = consumer(queue, tag);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->prefetchCount, 1);
  if (testbroker::plainAllocator) {
    EXPECT_LE(after.VmHwmKb - steady.VmRssKb, 4 * bodyKb);
  }
  serving.request_stop();
  serving.join();
  req.Delete(queue);
}

}  // namespace
