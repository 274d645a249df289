// The main queue's probe and handler against the real broker.

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "common/process.h"
#include "footprint.h"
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
  EXPECT_TRUE(testsupport::WaitFor([&] { return quorvel::IsConnectedToMessageQueue(*conn, queue); }, 5s));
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

// The main queue served with quorvel::Action on a queue of its own, and a
// requester to ask it.
class MainQueueServedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rabbitmq::delay.store(200ms);
    conn = dial();
    serving = std::jthread([this](std::stop_token stop) { conn->Serve(queue, quorvel::Action, stop); });
    (void)testsupport::WaitFor([&] { return req.ConsumerCount(queue) == 1; }, 5s);
  }
  void TearDown() override {
    serving.request_stop();
    serving.join();
    req.Delete(queue);
    rabbitmq::delay.store(5s);
  }

  testsupport::LogCapture log;  // sees every line, "Open queue: ..." first
  const std::string queue = testbroker::UniqueName("served-main");
  std::shared_ptr<rabbitmq::Connection> conn;
  testbroker::Requester req;
  std::jthread serving;
};

TEST_F(MainQueueServedTest, ABodyOf2MiBIsAnsweredAndLoggedInOneBoundedLine) {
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
  EXPECT_LE(line.size(), 1024 + tail.size());
}

// The memory figures of the allocator the agent runs with: the sanitizers
// bring their own.
using testbroker::plainAllocator;

TEST_F(MainQueueServedTest, A16MiBRequestPeaksAtAboutTwiceItsBodyAndGivesTheMemoryBack) {
  ::mallopt(M_MMAP_THRESHOLD, 512 * 1024);  // as the agent's start-up sets it
  req.Request(queue, "version", "warm-up");
  ASSERT_TRUE(req.NextReply(10s));
  // Published by another process, so that only the agent's side of the
  // request counts here.
  constexpr std::int64_t bodyBytes = 16 << 20;
  testsupport::TempDir dir;
  {
    std::ofstream out(dir.Path() / "body");
    out << std::string(bodyBytes, 'v');
  }
  std::this_thread::sleep_for(200ms);
  const testbroker::Footprint steady = testbroker::ReadFootprint();
  std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM starts again from VmRSS
  // Twice: after the first, glibc's mmap threshold has grown past the body.
  for (int i = 0; i < 2; ++i) {
    auto [published, err] = common::RunProcess(
        {"bash", "-c",
         "amqp-publish -u " + testbroker::Url() + " -r " + queue + " -t " + req.ReplyQueue() + " < " +
             (dir.Path() / "body").string()},
        false);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(published.exitStatus, 0);
    auto reply = req.NextReply(60s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Body, "unknown action");
  }
  std::this_thread::sleep_for(200ms);
  const testbroker::Footprint after = testbroker::ReadFootprint();
  const std::int64_t bodyKb = bodyBytes / 1024;
  std::cout << "steady: " << steady << "\nafter:  " << after << "\npeak above steady: "
            << after.VmHwmKb - steady.VmRssKb << " kB, left above steady: " << after.VmRssKb - steady.VmRssKb
            << " kB, body " << bodyKb << " kB\n";
  if (plainAllocator) {
    EXPECT_LE(after.VmHwmKb - steady.VmRssKb, 2 * bodyKb);
    EXPECT_LE(after.VmRssKb - steady.VmRssKb, bodyKb / 8);
  }
}

TEST_F(MainQueueServedTest, ABodyTheProcessCannotHoldIsLoggedAnsweredEmptyAndNotHandedOverAgain) {
  if (!plainAllocator) GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
  ::mallopt(M_MMAP_THRESHOLD, 512 * 1024);  // as the agent's start-up sets it
  testsupport::TempDir dir;
  constexpr std::size_t bodyBytes = 64 << 20;
  {
    std::ofstream out(dir.Path() / "body");
    out << std::string(bodyBytes, 'm');
  }
  const auto client = conn->Client();
  // Room for everything but the body: the address space the process has
  // now and 16 MiB more.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = static_cast<rlim_t>(testbroker::ReadFootprint().VmSizeKb * 1024 + (16 << 20));
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &limited), 0);
  auto [published, err] = common::RunProcess(
      {"bash", "-c",
       "ulimit -S -v unlimited && amqp-publish -u " + testbroker::Url() + " -r " + queue + " -t " +
           req.ReplyQueue() + " < " + (dir.Path() / "body").string()},
      false);
  const bool publishedOk = !err && published.exitStatus == 0;
  // Answered while the limit still holds: without its handler, as a failed
  // request, and acknowledged.
  const auto early = req.NextReply(15s);
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
  ASSERT_TRUE(publishedOk) << err.Text();
  ASSERT_TRUE(early);
  EXPECT_EQ(early->Body, "");
  EXPECT_TRUE(testsupport::WaitFor([&] { return req.MessageCount(queue) == 0; }, 15s));
  EXPECT_FALSE(req.NextReply(2s)) << "handed over again";
  EXPECT_EQ(conn->Client(), client) << "the connection stays";
  EXPECT_FALSE(client->IsClosed());
  req.Request(queue, "version", "v");
  auto reply = req.NextReply(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Body, "v0.2.0\n");
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "Open queue: " + queue + "\n",
                                "Request too large to hold on queue '" + queue + "': " + std::to_string(bodyBytes) +
                                    " bytes\n",
                                "version\n"}));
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
