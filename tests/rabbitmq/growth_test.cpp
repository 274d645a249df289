// The link over a long life: after connection drops, broker restarts and
// failed set-ups, the process holds the same threads, descriptors and address
// space as before. Stops and starts the broker, so it runs alone.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/process.h"
#include "footprint.h"
#include "rabbitmq/connection.h"
#include "requester.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

using testbroker::Footprint;
using testbroker::ReadFootprint;

// VmSize may move a little with what the allocator keeps for reuse (glibc
// trims and regrows its arenas' heaps as load comes and goes). A thread left
// unjoined keeps its whole stack mapped (8 MiB by default in the tests), and
// a dead connection its buffers: either is well above this.
constexpr std::int64_t vmSizeToleranceKb = 2 * 1024;

// The sanitizers' allocators map memory as they please (ASan keeps freed
// blocks in quarantine): the address space is compared with glibc's only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool plainAllocator = false;
#else
constexpr bool plainAllocator = true;
#endif

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

struct BrokerRestorer {
  ~BrokerRestorer() { testbroker::Rabbitmqctl("start_app"); }
};

rabbitmq::Handler echo() {
  return [](const std::string& body) { return std::pair{"re: " + body, common::Error()}; };
}

// Requesters that each send one request, wait for its answer and send the
// next, until stopped. A requester whose connection the broker drops starts
// over with a new one.
class Load {
 public:
  Load(std::string vhost, std::string queue, int requesters) : vhost_(std::move(vhost)), queue_(std::move(queue)) {
    for (int i = 0; i < requesters; ++i) {
      threads_.emplace_back([this, i](std::stop_token stop) { run(stop, i); });
    }
  }
  ~Load() { Stop(); }

  void Stop() {
    for (auto& t : threads_) t.request_stop();
    threads_.clear();
  }
  // Local ports of the requesters' connections now open.
  std::set<int> Ports() {
    std::lock_guard lock(mutex_);
    return ports_;
  }
  int Answered() const { return answered_; }
  int Unanswered() const { return unanswered_; }
  int Sent() const { return sent_; }
  // Requests whose requester lost its connection before the answer came:
  // the broker drops non-persistent requests and the requester's own reply
  // queue when it stops.
  int LostWithTheBroker() const { return lostWithTheBroker_; }

 private:
  void run(std::stop_token stop, int index) {
    int next = 0;
    while (!stop.stop_requested()) {
      bool pending = false;
      int port = -1;
      try {
        testbroker::Requester req(vhost_);
        port = req.LocalPort();
        {
          std::lock_guard lock(mutex_);
          ports_.insert(port);
        }
        while (!stop.stop_requested()) {
          const std::string id = std::to_string(index) + "-" + std::to_string(next++);
          req.Request(queue_, id, id);
          ++sent_;
          pending = true;
          auto reply = req.ReplyFor(id, 60s);
          pending = false;
          if (reply && reply->Body == "re: " + id) {
            ++answered_;
          } else {
            ++unanswered_;
          }
        }
      } catch (const std::runtime_error&) {
        if (pending) ++lostWithTheBroker_;
        std::this_thread::sleep_for(200ms);
      }
      std::lock_guard lock(mutex_);
      ports_.erase(port);
    }
  }

  const std::string vhost_;
  const std::string queue_;
  std::mutex mutex_;
  std::set<int> ports_;
  std::atomic<int> sent_{0};
  std::atomic<int> answered_{0};
  std::atomic<int> unanswered_{0};
  std::atomic<int> lostWithTheBroker_{0};
  std::vector<std::jthread> threads_;
};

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

void expectSameFootprint(const Footprint& steady) {
  // A joined thread may still be listed for a moment while the system ends
  // it (under qemu-user for longer); one that leaked stays.
  Footprint after = ReadFootprint();
  for (int i = 0; i < 100 && (after.Threads != steady.Threads || after.Descriptors != steady.Descriptors); ++i) {
    std::this_thread::sleep_for(50ms);
    after = ReadFootprint();
  }
  EXPECT_EQ(after.Threads, steady.Threads);
  EXPECT_EQ(after.Descriptors, steady.Descriptors);
  if (plainAllocator) {
    EXPECT_LE(after.VmSizeKb, steady.VmSizeKb + vmSizeToleranceKb);
  }
  std::cout << "steady: " << steady << "\nafter:  " << after << "\n";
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
  ASSERT_TRUE(eventually([&] { return testbroker::Requester(vhost.Name()).ConsumerCount(queue) == 1; }))
      << testing::PrintToString(log.Messages());
  // Warm-up under load, so that what is made once (buffers, arenas) exists
  // before the steady figures are read.
  {
    Load load(vhost.Name(), queue, 4);
    ASSERT_TRUE(eventually([&] { return load.Answered() >= 1000; }));
  }
  ASSERT_TRUE(answersOneRequest(vhost.Name(), queue));
  std::this_thread::sleep_for(1s);
  const Footprint steady = ReadFootprint();

  Load load(vhost.Name(), queue, 4);
  std::set<std::string> closed;
  for (int drop = 0; drop < 20; ++drop) {
    // Only once the link has dialled anew: a close takes a moment to reach
    // the old connection, which may still answer meanwhile.
    std::vector<BrokerConnection> current;
    ASSERT_TRUE(eventually([&] {
      current = linkConnections(vhost.Name(), load.Ports(), closed);
      return current.size() == 1;
    })) << "drop " << drop;
    const int before = load.Answered();
    ASSERT_TRUE(eventually([&] { return load.Answered() >= before + 20; })) << "drop " << drop;
    ASSERT_EQ(testbroker::Rabbitmqctl("close_connection '" + current[0].pid + "' test"), 0) << "drop " << drop;
    closed.insert(current[0].pid);
  }
  for (int restart = 0; restart < 2; ++restart) {
    const int before = load.Answered();
    ASSERT_TRUE(eventually([&] { return load.Answered() >= before + 20; })) << "restart " << restart;
    {
      BrokerRestorer restorer;
      ASSERT_EQ(testbroker::Rabbitmqctl("stop_app"), 0);
      std::this_thread::sleep_for(1s);  // several failed re-dials
    }
    ASSERT_EQ(testbroker::Rabbitmqctl("await_startup"), 0);
  }
  const int before = load.Answered();
  ASSERT_TRUE(eventually([&] { return load.Answered() >= before + 20; }, 60s));
  load.Stop();
  std::cout << "sent " << load.Sent() << ", answered " << load.Answered() << ", in flight at a broker stop "
            << load.LostWithTheBroker() << "\n";
  EXPECT_EQ(load.Unanswered(), 0);
  EXPECT_EQ(load.Sent(), load.Answered() + load.LostWithTheBroker());
  EXPECT_LE(load.LostWithTheBroker(), 2 * 4);

  ASSERT_TRUE(answersOneRequest(vhost.Name(), queue));
  std::this_thread::sleep_for(1s);
  expectSameFootprint(steady);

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
  ASSERT_TRUE(eventually([&] { return ended->IsClosed(); }));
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
  const Footprint steady = ReadFootprint();
  log.Clear();
  for (int i = 0; i < 100; ++i) failOnce();
  expectSameFootprint(steady);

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
