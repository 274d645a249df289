// The main queue's probe and handler against the real broker.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "quorvel/main_queue.h"
#include "requester.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

std::shared_ptr<rabbitmq::Connection> dial() {
  testbroker::AwaitBroker();
  auto [conn, err] = rabbitmq::Dial(testbroker::Url());
  EXPECT_FALSE(err) << err.Text();
  if (!conn) throw std::runtime_error("no broker connection");
  return conn;
}

TEST(MainQueueBrokerTest, ServesVersionAndTheProbeSeesTheConsumer) {
  rabbitmq::delay.store(200ms);
  quorvel::Config config;
  config.QuorvelId = 990000 + static_cast<quorvel::QuorvelId>(::getpid() % 10000);
  const std::string queue = quorvel::GetQueue(config);
  auto conn = dial();
  testbroker::Requester req;
  req.Declare(queue, true);
  testsupport::LogCapture log;
  EXPECT_FALSE(quorvel::IsConnectedToMessageQueue(*conn, queue)) << "declared, no consumer";
  EXPECT_TRUE(log.Messages().empty());
  std::jthread serving([&](std::stop_token stop) { conn->Serve(queue, quorvel::Action, stop); });
  bool connected = false;
  for (int i = 0; i < 250 && !connected; ++i) {
    connected = quorvel::IsConnectedToMessageQueue(*conn, queue);
    if (!connected) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(connected);
  req.Request(queue, "version", "v");
  auto reply = req.NextReply(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Body, "v0.2.0\n");
  EXPECT_EQ(reply->CorrelationId, "v");
  req.Request(queue, "Version", "x");
  reply = req.NextReply(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Body, "unknown action");
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Open queue: " + queue + "\n", "version\n", "Version\n"}));
  serving.request_stop();
  serving.join();
  req.Delete(queue);
}

TEST(MainQueueBrokerTest, ABodyOf2MiBIsAnsweredAndLoggedInOneBoundedLine) {
  rabbitmq::delay.store(200ms);
  const std::string queue = testbroker::UniqueName("big-main");
  auto conn = dial();
  testsupport::LogCapture log;
  std::jthread serving([&](std::stop_token stop) { conn->Serve(queue, quorvel::Action, stop); });
  testbroker::Requester req;
  for (int i = 0; i < 250 && req.ConsumerCount(queue) != 1; ++i) std::this_thread::sleep_for(20ms);
  std::string body;
  while (body.size() < (2u << 20)) body += "line\n2000/01/01 00:00:00 Shutting down Quorvel...\n";
  body.resize(2u << 20);
  req.Request(queue, body, "big");
  auto reply = req.NextReply(30s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Body, "unknown action");
  const auto messages = log.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Open queue: " + queue + "\n");
  const std::string& line = messages[1];
  EXPECT_EQ(line.rfind("line\\n2000/01/01 00:00:00 Shutting down Quorvel...\\nline\\n", 0), 0u) << line.substr(0, 80);
  const std::string tail = "... (2097152 bytes)\n";
  ASSERT_GT(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
  EXPECT_LE(line.size(), 2 * 1024 + tail.size());
  serving.request_stop();
  serving.join();
  req.Delete(queue);
  rabbitmq::delay.store(5s);
}

TEST(MainQueueBrokerTest, ProbeOfAMissingQueueLogsTheInspectionFailure) {
  auto conn = dial();
  const std::string queue = testbroker::UniqueName("no-main");
  testsupport::LogCapture log;
  EXPECT_FALSE(quorvel::IsConnectedToMessageQueue(*conn, queue));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Failed to inspect queue '" + queue +
                                                     "': Exception (404) Reason: \"NOT_FOUND - no queue '" + queue +
                                                     "' in vhost '/'\"\n"});
}

TEST(MainQueueBrokerTest, ProbeWithoutAChannelIsFalseAndSilent) {
  auto conn = dial();
  ASSERT_FALSE(conn->CloseClient());
  testsupport::LogCapture log;
  EXPECT_FALSE(quorvel::IsConnectedToMessageQueue(*conn, "anything"));
  EXPECT_TRUE(log.Messages().empty());
}

}  // namespace
