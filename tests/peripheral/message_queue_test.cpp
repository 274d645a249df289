// The queue probe of a peripheral against RabbitMQ on loopback.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/process.h"
#include "peripheral/action.h"
#include "peripheral/peripheral.h"
#include "rabbitmq/connection.h"
#include "support/test_support.h"

namespace {

using peripheral::Peripheral;
using namespace std::chrono_literals;

const std::string brokerUrl = "amqp://guest:guest@127.0.0.1:5672/";

// A record whose queue name no other test uses.
Peripheral uniqueRecord(const std::string& product) {
  Peripheral p;
  p.QuorvelId = static_cast<quorvel::QuorvelId>(::getpid());
  p.VendorId = "pqtest";
  p.ProductId = product + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  return p;
}

TEST(IsConnectedToMessageQueue, MissingQueueIsLoggedAndFalse) {
  auto [conn, err] = rabbitmq::Dial(brokerUrl);
  ASSERT_FALSE(err) << err.Text();
  auto p = uniqueRecord("missing");
  testsupport::LogCapture log;
  EXPECT_FALSE(p.IsConnectedToMessageQueue(*conn));
  auto messages = log.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("Failed to inspect queue '" + p.GetQueue() + "': ", 0), 0u) << messages[0];
}

TEST(IsConnectedToMessageQueue, TrueWhileTheQueueIsServed) {
  auto [conn, err] = rabbitmq::Dial(brokerUrl);
  ASSERT_FALSE(err) << err.Text();
  auto p = uniqueRecord("served");
  p.SetDeviceLP();
  {
    std::jthread serving([&conn, &p](std::stop_token stop) {
      conn->Serve(p.GetQueue(), peripheral::BoundHandler(p), stop);
    });
    EXPECT_TRUE(testsupport::WaitFor([&] { return p.IsConnectedToMessageQueue(*conn); }, 15s, 100ms));
  }
  // Served no more: the queue stays, without a consumer.
  EXPECT_TRUE(testsupport::WaitFor([&] { return !p.IsConnectedToMessageQueue(*conn); }, 15s, 100ms));
  // Leave the shared broker as it was.
  (void)common::RunProcess({"rabbitmqctl", "-q", "delete_queue", p.GetQueue()}, false);
}

TEST(IsConnectedToMessageQueue, NoChannelIsFalseAndSilent) {
  auto [conn, err] = rabbitmq::Dial(brokerUrl);
  ASSERT_FALSE(err) << err.Text();
  (void)conn->CloseClient();
  testsupport::LogCapture log;
  EXPECT_FALSE(uniqueRecord("closed").IsConnectedToMessageQueue(*conn));
  EXPECT_TRUE(log.Messages().empty());
}

}  // namespace
