// The link over a long life: after connection drops, broker restarts and
// failed set-ups, the process holds the same threads, descriptors and address
// space as before. Stops and starts the broker, so it runs alone.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "common/process.h"
#include "footprint.h"
#include "load.h"
#include "rabbitmq/connection.h"
#include "requester.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

using testbroker::Footprint;
using testbroker::Load;
using testbroker::ReadFootprint;
using testsupport::WaitFor;

struct BrokerRestorer {
  ~BrokerRestorer() { testbroker::Rabbitmqctl("start_app"); }
};

rabbitmq::Handler echo() {
  return [](const std::string& body) { return std::pair{"re: " + body, common::Error()}; };
}

// Requesters that each send one request, wait for its answer and send the
// next, until stopped. A requester whose connection the broker drops starts
// over with a new one; the request it waited for counts as lost.
Load::Options echoLoad(const std::string& vhost, const std::string& queue, int requesters) {
  return {.vhost = vhost,
          .queue = queue,
          .requesters = requesters,
          .body = [](const std::string& id) { return id; },
          .reply = [](const std::string& body) { return "re: " + body; }};
}

struct BrokerConnection {
  std::string pid;   // rabbitmqctl's handle
  std::string name;  // "127.0.0.1:PORT -> 127.0.0.1:5672"
};

std::vector<BrokerConnection> connectionsOf(const std::string& vhost) {
  auto [listing, err] = common::RunProcess(
      {"rabbitmqctl", "-q", "--no-table-headers", "list_connections", "pid", "name", "vhost"}, true);
  std::vector<BrokerConnection> found;
  std::istringstream lines(listing.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    BrokerConnection c;
    std::string host;
    if (std::getline(fields, c.pid, '\t') && std::getline(fields, c.name, '\t') && std::getline(fields, host) &&
        host == vhost) {
      found.push_back(c);
    }
  }
  return found;
}

// The connections of `vhost` that are neither the requesters' nor among
// `closed`: the link's current one, once it has dialled.
std::vector<BrokerConnection> linkConnections(const std::string& vhost, const std::set<int>& requesterPorts,
                                              const std::set<std::string>& closed) {
  std::vector<BrokerConnection> found;
  for (const auto& c : connectionsOf(vhost)) {
    const int port = std::atoi(c.name.c_str() + c.name.find(':') + 1);
    if (requesterPorts.count(port) == 0 && closed.count(c.pid) == 0) found.push_back(c);
  }
  return found;
}

// Answers one request through a requester of its own, gone afterwards.
bool answersOneRequest(const std::string& vhost, const std::string& queue) {
  testbroker::Requester req(vhost);
  const std::string id = testbroker::UniqueName("probe");
  req.Request(queue, id, id);
  auto reply = req.ReplyFor(id, 60s);
  return reply && reply->Body == "re: " + id;
}

class LinkGrowthTest : public ::testing::Test {
 protected:
  void SetUp() override { rabbitmq::delay.store(200ms); }
  void TearDown() override { rabbitmq::delay.store(5s); }
};

TEST_F(LinkGrowthTest, DropsAndBrokerRestartsUnderLoadLeaveNoGrowth) {
  testsupport::LogCapture log;
  testbroker::AwaitBroker();
  testbroker::ScopedVhost vhost("growth");
  const std::string queue = testbroker::UniqueName("growth");
  auto [conn, err] = rabbitmq::Dial(vhost.Url());
  ASSERT_FALSE(err) << err.Text();
  std::jthread serving([&](std::stop_token stop) { conn->Serve(queue, echo(), stop); });
  ASSERT_TRUE(WaitFor([&] { return testbroker::Requester(vhost.Name()).ConsumerCount(queue) == 1; }, 30s))
      << testing::PrintToString(log.Messages());
  // Warm-up under load, so that what is made once (buffers, arenas) exists
  // before the steady figures are read.
  {
    Load load(echoLoad(vhost.Name(), queue, 4));
    ASSERT_TRUE(WaitFor([&] { return load.Answered() >= 1000; }, 30s));
  }
  ASSERT_TRUE(answersOneRequest(vhost.Name(), queue));
  std::this_thread::sleep_for(1s);
  const Footprint steady = ReadFootprint();

  Load load(echoLoad(vhost.Name(), queue, 4));
  std::set<std::string> closed;
  for (int drop = 0; drop < 20; ++drop) {
    // Only once the link has dialled anew: a close takes a moment to reach
    // the old connection, which may still answer meanwhile.
    std::vector<BrokerConnection> current;
    ASSERT_TRUE(WaitFor(
        [&] {
          current = linkConnections(vhost.Name(), load.Ports(), closed);
          return current.size() == 1;
        },
        30s))
        << "drop " << drop;
    const int before = load.Answered();
    ASSERT_TRUE(WaitFor([&] { return load.Answered() >= before + 20; }, 30s)) << "drop " << drop;
    ASSERT_EQ(testbroker::Rabbitmqctl("close_connection '" + current[0].pid + "' test"), 0) << "drop " << drop;
    closed.insert(current[0].pid);
  }
  for (int restart = 0; restart < 2; ++restart) {
    const int before = load.Answered();
    ASSERT_TRUE(WaitFor([&] { return load.Answered() >= before + 20; }, 30s)) << "restart " << restart;
    {
      BrokerRestorer restorer;
      ASSERT_EQ(testbroker::Rabbitmqctl("stop_app"), 0);
      std::this_thread::sleep_for(1s);  // several failed re-dials
    }
    ASSERT_EQ(testbroker::Rabbitmqctl("await_startup"), 0);
  }
  const int before = load.Answered();
  ASSERT_TRUE(WaitFor([&] { return load.Answered() >= before + 20; }, 60s));
  load.Stop();
  std::cout << "sent " << load.Sent() << ", answered " << load.Answered() << ", in flight at a broker stop "
            << load.LostWithTheBroker() << "\n";
  EXPECT_EQ(load.Unanswered(), 0);
  EXPECT_EQ(load.Sent(), load.Answered() + load.LostWithTheBroker());
  EXPECT_LE(load.LostWithTheBroker(), 2 * 4);

  ASSERT_TRUE(answersOneRequest(vhost.Name(), queue));
  std::this_thread::sleep_for(1s);
  testbroker::ExpectBackAtSteady(steady);

  serving.request_stop();
  serving.join();
  testbroker::Requester(vhost.Name()).Delete(queue);
}

TEST_F(LinkGrowthTest, TwoHundredFailedSetUpsLeaveNoGrowth) {
  testsupport::LogCapture log;
  testbroker::AwaitBroker();
  testbroker::ScopedVhost vhost("setup");
  const std::string mismatched = testbroker::UniqueName("mismatched");
  testbroker::Requester(vhost.Name()).Declare(mismatched, false);
  // A Connection that the broker drops and that then stays recovering: its
  // re-dial waits longer than the test.
  rabbitmq::delay.store(10min);
  auto [recovering, err] = rabbitmq::Dial(vhost.Url());
  ASSERT_FALSE(err) << err.Text();
  auto ended = recovering->Client();
  ASSERT_EQ(testbroker::Rabbitmqctl("close_all_connections -p " + vhost.Name() + " test"), 0);
  ASSERT_TRUE(WaitFor([&] { return ended->IsClosed(); }, 30s));
  ended.reset();
  rabbitmq::delay.store(200ms);
  auto [conn, err2] = rabbitmq::Dial(vhost.Url());
  ASSERT_FALSE(err2) << err2.Text();

  auto failOnce = [&] {
    std::jthread declare([&] { conn->Serve(mismatched, echo()); });
    declare.join();
    std::jthread channel([&] { recovering->Serve("unreachable", echo()); });
    channel.join();
  };
  failOnce();
  // A thread just joined may still be listed for a moment (under qemu-user
  // for longer), as before the steady reading of the test above.
  std::this_thread::sleep_for(1s);
  const Footprint steady = ReadFootprint();
  log.Clear();
  for (int i = 0; i < 100; ++i) failOnce();
  testbroker::ExpectBackAtSteady(steady);

  std::size_t declareFailures = 0, channelFailures = 0;
  for (const auto& m : log.Messages()) {
    declareFailures += m.rfind("Failed to declare a queue: Exception (406)", 0) == 0;
    channelFailures +=
        m == "Failed to open a channel: Exception (504) Reason: \"channel/connection is not open\"\n";
  }
  EXPECT_EQ(declareFailures, 100u);
  EXPECT_EQ(channelFailures, 100u);
  EXPECT_EQ(log.Messages().size(), 200u);
  testbroker::Requester(vhost.Name()).Delete(mismatched);
}

}  // namespace
