// The link against a stand-in broker (tests/fixtures/amqp_stub.py) whose
// frames hold field tables and arrays nested as deeply as one frame of the
// negotiated size allows: in a request's headers, which any publisher to a
// served queue chooses, and in the server properties of every dial. The
// agent's own thread stacks are in force, so that a thread whose stack is
// too small for the library's recursive decoding crashes the test program.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quorvel/startup.h"
#include "common/thread.h"
#include "rabbitmq/connection.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::WaitFor;

// The stand-in broker, started with `args` (see the top of the script), on a
// free loopback port; its event log read back line by line.
class AmqpStub {
 public:
  explicit AmqpStub(const std::vector<std::string>& extraArgs) {
    std::vector<std::string> args = {"/usr/bin/python3", std::string(QUORVEL_FIXTURES_DIR) + "/amqp_stub.py",
                                     "--port-file", (dir_.Path() / "port").string(),
                                     "--log", (dir_.Path() / "events").string()};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::close_range(3, ~0U, 0);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (!WaitFor([&] { return std::filesystem::exists(dir_.Path() / "port"); }, 30s)) {
      throw std::runtime_error("the stand-in broker did not start");
    }
    port_ = std::stoi(testsupport::ReadFile(dir_.Path() / "port"));
  }
  ~AmqpStub() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  AmqpStub(const AmqpStub&) = delete;
  AmqpStub& operator=(const AmqpStub&) = delete;

  std::string Url() const { return "amqp://guest:guest@127.0.0.1:" + std::to_string(port_) + "/"; }

  std::vector<std::string> Events() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_.Path() / "events");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool Has(const std::string& event) const {
    for (const auto& line : Events()) {
      if (line == event) return true;
    }
    return false;
  }
  // The depth of the line "<what> <kind> <depth>" that the stand-in logs for
  // what it was given, 0 when there is none.
  int Depth(const std::string& what) const {
    for (const auto& line : Events()) {
      if (line.rfind(what + " ", 0) == 0) return std::stoi(line.substr(line.rfind(' ') + 1));
    }
    return 0;
  }

 private:
  testsupport::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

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
