// The link against a stand-in broker (tests/fixtures/amqp_stub.py) whose
// frames hold field tables and arrays nested as deeply as one frame of the
// negotiated size allows: in a request's headers, which any publisher to a
// served queue chooses, and in the server properties of every dial. The
// agent's own thread stacks are in force, so that a thread whose stack is
// too small for the library's recursive decoding crashes the test program.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quorvel/startup.h"
#include "common/thread.h"
#include "amqp_stub.h"
#include "rabbitmq/connection.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::WaitFor;
using teststub::AmqpStub;

std::pair<std::string, common::Error> answer(const std::string& body) { return {"answer to " + body, common::Error()}; }

// Serves a queue on the connection until destroyed.
class Serving {
 public:
  Serving(std::shared_ptr<rabbitmq::Connection> conn, const std::string& queue)
      : thread_([conn, queue](std::stop_token stop) { conn->Serve(queue, answer, stop); }) {}

 private:
  std::jthread thread_;
};

// Nesting takes 5 bytes a level (arrays) to 6 (tables with empty keys): no
// fewer levels than this fit in a request's header frame of 131072 bytes.
constexpr int headerLimitDepth = 21000;
// The same with the one-byte keys of server properties, 7 bytes a level for
// tables, in a connection.start frame of 65536 bytes, the most that the
// client reads before the frame size is agreed.
constexpr int startLimitDepth = 8000;

class LinkDeepNesting : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // The agent's own thread stack sizes, set as the agent sets them at start-up.
    ASSERT_FALSE(common::SetDefaultThreadStackSize(agent::threadStackSize));
    rabbitmq::delay = 200ms;
  }
  void TearDown() override { rabbitmq::delay = 5s; }

  testsupport::KeepThreadStackSize kept_;
};

TEST_P(LinkDeepNesting, RequestHeadersToTheFrameLimitAreAnsweredAndAcknowledged) {
  const std::string kind = GetParam();
  LogCapture log;
  AmqpStub broker({"--deliver", kind + ":max", "--deliver", "table:0"});
  const int depth = broker.Depth("request " + kind);
  std::cout << "request headers: " << kind << " nested " << depth << " deep\n";
  ASSERT_GE(depth, headerLimitDepth);

  auto [conn, err] = rabbitmq::Dial(broker.Url());
  ASSERT_FALSE(err) << err.Text();
  {
    Serving serving(conn, "served");
    EXPECT_TRUE(WaitFor([&] { return broker.Has("ack 1"); }, 60s));
  }
  EXPECT_TRUE(broker.Has("reply 0 answer to request 0"));
  EXPECT_TRUE(broker.Has("ack 0"));
  EXPECT_TRUE(broker.Has("reply 1 answer to request 1")) << "the next request";
  EXPECT_FALSE(broker.Has("dial 2")) << "the connection stood";
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Open queue: served\n"}) << "nothing failed";
}

TEST_P(LinkDeepNesting, ServerPropertiesToTheFrameLimitOnTheFirstDialAndEveryReDial) {
  const std::string kind = GetParam();
  // The stand-in ends the first connection once it stands, so that the
  // connection watcher dials again.
  AmqpStub broker({"--start", kind + ":max", "--close-first", "--deliver", "table:0"});
  const int depth = broker.Depth("start " + kind);
  std::cout << "server properties: " << kind << " nested " << depth << " deep\n";
  ASSERT_GE(depth, startLimitDepth);

  // The first dial runs on the calling thread, as the agent's state loop's does.
  auto [conn, err] = rabbitmq::Dial(broker.Url());
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(WaitFor([&] { return broker.Has("dial 2"); }, 60s)) << "the watcher's re-dial";
  ASSERT_TRUE(WaitFor([&] { return conn->Client()->IsClosed() == false && broker.Has("dial 2"); }, 10s));
  {
    Serving serving(conn, "served");
    EXPECT_TRUE(WaitFor([&] { return broker.Has("ack 0"); }, 60s));
  }
  EXPECT_TRUE(broker.Has("reply 0 answer to request 0"));
}

// Named "Link/...", as the link's other tests, for the sanitizer runs that pick them by name.
INSTANTIATE_TEST_SUITE_P(Link, LinkDeepNesting, ::testing::Values("table", "array", "mixed"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
