// Recovery across a broker stop and start. Disturbs every user of the broker,
// so it runs alone, and it always starts the broker again.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "rabbitmq/connection.h"
#include "requester.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

struct BrokerRestorer {
  ~BrokerRestorer() { testbroker::Rabbitmqctl("start_app"); }
};

TEST(LinkRestartTest, ServedQueuesResumeAfterTheBrokerStopsAndStarts) {
  testsupport::LogCapture log;
  rabbitmq::delay.store(500ms);
  testbroker::AwaitBroker();
  const std::string queueA = testbroker::UniqueName("restart-a");
  const std::string queueB = testbroker::UniqueName("restart-b");
  auto [conn, err] = rabbitmq::Dial(testbroker::Url());
  ASSERT_FALSE(err) << err.Text();
  auto answer = [](const std::string& body) { return std::pair{"re: " + body, common::Error()}; };
  std::jthread servingA([&](std::stop_token stop) { conn->Serve(queueA, answer, stop); });
  std::jthread servingB([&](std::stop_token stop) { conn->Serve(queueB, answer, stop); });
  {
    testbroker::Requester req;
    (void)testsupport::WaitFor([&] { return req.ConsumerCount(queueA) == 1 && req.ConsumerCount(queueB) == 1; }, 6s);
  }
  auto first = conn->Client();
  {
    BrokerRestorer restorer;
    ASSERT_EQ(testbroker::Rabbitmqctl("stop_app"), 0);
    ASSERT_TRUE(testsupport::WaitFor([&] { return first->IsClosed(); }, 10s));
    // Several failed attempts to dial go by while the broker is down.
    std::this_thread::sleep_for(2s);
  }
  ASSERT_EQ(testbroker::Rabbitmqctl("await_startup"), 0);
  testbroker::Requester req;
  for (int i = 0; i < 5; ++i) {
    const std::string n = std::to_string(i);
    req.Request(queueA, "a" + n, "a" + n);
    req.Request(queueB, "b" + n, "b" + n);
  }
  std::set<std::string> answered;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (answered.size() < 10 && std::chrono::steady_clock::now() < deadline) {
    if (auto reply = req.NextReply(1s)) {
      EXPECT_EQ(reply->Body, "re: " + reply->CorrelationId);
      answered.insert(reply->CorrelationId);
    }
  }
  EXPECT_EQ(answered.size(), 10u);
  EXPECT_NE(conn->Client(), first);
  auto lines = log.Messages();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"Open queue: " + queueA + "\n", "Open queue: " + queueB + "\n"}))
      << "recovery logs nothing";
  servingA.request_stop();
  servingB.request_stop();
  servingA.join();
  servingB.join();
  req.Delete(queueA);
  req.Delete(queueB);
  rabbitmq::delay.store(5s);
}

}  // namespace
