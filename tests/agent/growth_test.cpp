// The agent in process over a long life: serving tasks are never
// doubled, finished ones are forgotten, a served queue deleted on the broker
// is served again, and connection closes, broker restarts, queue deletions
// and failed queue set-ups leave the process's threads, open descriptors and
// address space where they were. Runs against a RabbitMQ
// node of its own (tests/fixtures/private_broker.sh, started by CTest and
// named by QUORVEL_PRIVATE_BROKER), which it closes connections on and stops
// and starts, so that the shared broker's users are not disturbed. Delays are
// shortened.
#include <malloc.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <thread>

#include "cmd/quorvel/enrolment.h"
#include "cmd/quorvel/hotplug.h"
#include "cmd/quorvel/peripheral_walk.h"
#include "cmd/quorvel/settings_store.h"
#include "cmd/quorvel/shared_state.h"
#include "cmd/quorvel/startup.h"
#include "cmd/quorvel/state_loop.h"
#include "common/process.h"
#include "common/thread.h"
#include "e2e_harness.h"
#include "footprint.h"
#include "load.h"
#include "quorvel/main_queue.h"
#include "rabbitmq/connection.h"
#include "support/cloud_stub.h"
#include "stub_lsusb.h"
#include "support/test_support.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string agentUser = "quorvel-agent";
const std::string agentPassword = "growth-test";
constexpr int quorvelId = 31337;

// What the process holds: live threads, open descriptors, address space
// (read from /proc/self/maps, which under qemu-user is the emulated
// program's own).
using Figures = testbroker::Footprint;

// The figures once threads that were just ending have ended. Taken while no
// state cycle runs, whose commands and requests hold descriptors for a moment.
Figures settledFigures() {
  std::this_thread::sleep_for(1s);
  return testbroker::ReadFootprint();
}


// The private node: its folder, AMQP port and rabbitmqctl.
class PrivateBroker {
 public:
  PrivateBroker() {
    const char* dir = getenv("QUORVEL_PRIVATE_BROKER");
    if (dir == nullptr) return;
    dir_ = dir;
    port_ = std::atoi(testsupport::ReadFile(dir_ / "port").c_str());
  }
  bool Available() const { return port_ > 0; }
  int Port() const { return port_; }
  // rabbitmqctl against the node; true when it succeeded.
  bool Ctl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"bash", std::string(QUORVEL_FIXTURES_DIR) + "/private_broker.sh", "ctl", dir_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto [result, err] = common::RunProcess(argv, false);
    return !err && result.Succeeded();
  }
  std::string AgentUrl() const {
    return "amqp://" + agentUser + ":" + agentPassword + "@127.0.0.1:" + std::to_string(port_) + "/";
  }

 private:
  fs::path dir_;
  int port_ = 0;
};

// The agent's shared state as a running agent has it: complete
// settings, a cloud that answers, the broker connection dialled.
class AgentOnBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    // One allocator arena for every thread: otherwise each new thread of
    // the test's own (the requesters) may reserve an arena of 64 MiB of
    // address space that stays, which would hide what the agent does.
    mallopt(M_ARENA_MAX, 1);
    // The agent's own stack size: the stacks that the C
    // library keeps for reuse after threads end then add little to the
    // address space either way.
    ASSERT_FALSE(common::SetDefaultThreadStackSize(threadStackSize).Failed());
    ASSERT_TRUE(broker_.Available()) << "needs the private broker: run through ctest (QUORVEL_PRIVATE_BROKER)";
    // The agent logs in as a user of its own, so that its connections can be
    // closed without the test's.
    broker_.Ctl({"add_user", agentUser, agentPassword});
    ASSERT_TRUE(broker_.Ctl({"set_permissions", "-p", "/", agentUser, ".*", ".*", ".*"}));
    rabbitmq::delay = 300ms;
    statePause = 100ms;

    testsupport::WriteFile(dir_.Path() / ".env", "QUORVEL_CORE_API_URL=" + cloud_.URL("/") + "\n");
    testsupport::WriteFile(dir_.Path() / "quorvel.conf",
                           "QUORVEL_IDENTIFIER=growth\nQUORVEL_ACTIVATION_CODE=G-1\nQUORVEL_QUORVEL_ID=" +
                               std::to_string(quorvelId) + "\nQUORVEL_CONNECTION_STRING=" + broker_.AgentUrl() +
                               "\nQUORVEL_PERIPHERALS=e2e10a01\nQUORVEL_TOKEN=t\n");
    loadEnvConfig();
    amqp_ = std::make_unique<e2e::AmqpClient>(broker_.Port());
    amqp_->DeleteQueue(mainQueue());
    amqp_->DeleteQueue(printerQueue());
  }

  void TearDown() override {
    stopLoop();
    shared_.reset();
    amqp_.reset();
    try {
      e2e::AmqpClient cleanup(broker_.Port());
      cleanup.DeleteQueue(mainQueue());
      cleanup.DeleteQueue(printerQueue());
    } catch (const std::exception&) {
    }
    rabbitmq::delay = 5s;
    statePause = 5s;
  }

  static std::string mainQueue() { return std::to_string(quorvelId) + "-main"; }
  static std::string printerQueue() { return std::to_string(quorvelId) + "-e2e1-0a01"; }

  void dial() {
    ASSERT_FALSE(connectMessageQueue(*shared_).Failed());
    ASSERT_NE(shared_->Conn(), nullptr);
  }
  void startLoop(std::function<void()> eachCycle = {}) {
    loop_ = std::jthread([this, eachCycle = std::move(eachCycle)](std::stop_token stop) {
      stateLoop(*shared_, stop, eachCycle);
    });
  }
  void stopLoop() {
    loop_.request_stop();
    if (loop_.joinable()) loop_.join();
  }
  bool served(const std::string& queue, std::chrono::milliseconds limit = 30s) {
    return testsupport::WaitFor([&] { return consumers(queue) == 1; }, limit);
  }
  int consumers(const std::string& queue) {
    try {
      if (!amqp_) amqp_ = std::make_unique<e2e::AmqpClient>(broker_.Port());
      return amqp_->Consumers(queue);
    } catch (const std::exception&) {
      amqp_.reset();  // the broker went away under it
      return -2;
    }
  }
  int count(const std::string& message) const {
    int n = 0;
    for (const auto& m : log_.Messages()) n += m == message + "\n";
    return n;
  }
  // The "Open queue" lines of the queue, once there is one: a serving task
  // logs it just after subscribing, so the broker may show the consumer first.
  int openQueueLines(const std::string& queue) const {
    const std::string line = "Open queue: " + queue;
    (void)testsupport::WaitFor([&] { return count(line) > 0; }, 10s);
    return count(line);
  }
  int countPrefix(const std::string& prefix) const {
    int n = 0;
    for (const auto& m : log_.Messages()) n += m.rfind(prefix, 0) == 0;
    return n;
  }
  // Closes every connection of the agent's user and waits until the
  // connection the agent held has ended.
  void dropAgentConnection() {
    auto before = shared_->Conn()->Client();
    ASSERT_TRUE(broker_.Ctl({"close_all_user_connections", agentUser, "growth test"}));
    ASSERT_TRUE(testsupport::WaitFor([&] { return before->IsClosed(); }, 20s));
  }

  static UEvent printerAdd() {
    UEvent e;
    e.Action = "add";
    e.Env = {{"ACTION", "add"}, {"DEVICETYPE", "LP"}, {"VENDORID", "e2e1"}, {"PRODUCTID", "0a01"},
             {"MANUFACTURER", "Acme"}, {"PRODUCT", "TM-T20"}};
    return e;
  }

  PrivateBroker broker_;
  testsupport::TempDir dir_;
  testsupport::ScopedChdir cd_{dir_.Path()};
  agenttest::StubLsusb lsusb_{dir_.Path()};
  testsupport::CloudStub cloud_{{"--enrol"}};
  // The requests of the load are left out: their lines would pile up in
  // this process and pass for growth.
  testsupport::LogCapture log_{[](std::string_view line) { return !line.ends_with(" version\n"); }};
  std::unique_ptr<e2e::AmqpClient> amqp_;
  std::unique_ptr<SharedState> shared_ = std::make_unique<SharedState>();
  std::jthread loop_;
  testsupport::KeepThreadStackSize keptStackSize_;
};

using AgentServing = AgentOnBroker;

TEST_F(AgentServing, AHotplugAddOfAServedDeviceStartsNoSecondTask) {
  dial();
  handleUevent(*shared_, printerAdd());
  ASSERT_TRUE(served(printerQueue()));
  const Figures once = settledFigures();
  for (int i = 0; i < 3; ++i) handleUevent(*shared_, printerAdd());
  // settledFigures gives a second task time to set up and subscribe.
  EXPECT_EQ(settledFigures().Threads, once.Threads);
  EXPECT_EQ(count("Open queue: " + printerQueue()), 1);
  EXPECT_EQ(consumers(printerQueue()), 1);
}

TEST_F(AgentServing, AProbeInTheRedialWindowStartsNoSecondTask) {
  rabbitmq::delay = 3s;  // a long window between the close and the re-dial
  dial();
  addQuorvel(*shared_);
  ASSERT_TRUE(served(mainQueue()));
  const Figures steady = settledFigures();

  dropAgentConnection();
  // What the state check does while the connection recovers: the probe
  // finds no consumer, and the serving that follows logs the line that a
  // set-up logs then, from the declaration on the live task's behalf.
  ASSERT_FALSE(isQuorvelConnected(*shared_));
  EXPECT_FALSE(shared_->StartServingTask(shared_->Conn(), mainQueue(), quorvel::Action))
      << "a second serving task was started";
  std::this_thread::sleep_for(500ms);  // time for a second task to try its set-up, still in the window
  EXPECT_EQ(count("Failed to open a channel: " + rabbitmq::NotOpenError().Text()), 1);

  ASSERT_TRUE(served(mainQueue()));
  EXPECT_EQ(amqp_->Call(mainQueue(), "version").value_or("<none>"), quorvel::version);
  EXPECT_EQ(openQueueLines(mainQueue()), 1);
  EXPECT_EQ(settledFigures().Threads, steady.Threads);
}

// A task whose set-up failed has ended: the queue may be served again.
TEST_F(AgentServing, AQueueWhoseTaskEndedIsServedAgain) {
  dial();
  amqp_->DeclareTransient(printerQueue());  // other properties: the declaration is refused
  const int threads = testbroker::ReadFootprint().Threads;
  handleUevent(*shared_, printerAdd());
  ASSERT_TRUE(testsupport::WaitFor([&] { return countPrefix("Failed to declare a queue: ") == 1; }, 10s));
  // The task logs its failure, closes its channel and then ends; until its
  // thread has gone, it still counts as serving the queue.
  ASSERT_TRUE(testsupport::WaitFor([&] { return testbroker::ReadFootprint().Threads == threads; }, 10s));
  amqp_->DeleteQueue(printerQueue());
  handleUevent(*shared_, printerAdd());
  EXPECT_TRUE(served(printerQueue()));
  EXPECT_EQ(openQueueLines(printerQueue()), 1);
}

// A served queue that goes from the broker (deleted by an operator or a
// policy, or lost with a broker rebuilt without its definitions) is declared
// again, with the properties it had, and its one serving task takes it up.
TEST_F(AgentServing, AMainQueueDeletedTwiceInARowIsServedAgain) {
  dial();
  startLoop();
  ASSERT_TRUE(served(mainQueue()));
  for (int i = 1; i <= 2; ++i) {
    amqp_->DeleteQueue(mainQueue());
    ASSERT_TRUE(served(mainQueue())) << "after deletion " << i;
    EXPECT_EQ(amqp_->Call(mainQueue(), "version").value_or("<none>"), quorvel::version) << "after deletion " << i;
  }
  EXPECT_TRUE(amqp_->DeclareAsTheAgent(mainQueue())) << "declared again as durable and classic";
  EXPECT_EQ(openQueueLines(mainQueue()), 1) << "still the one serving task";
}

// The printer's queue, found missing by the peripheral walk's probe, and
// again by a hot-plug "add", which serves without a probe.
TEST_F(AgentServing, ADeletedPrinterQueueIsServedAgainByTheWalkAndByAnAdd) {
  lsusb_.Devices("e2e1:0a01\tTM-T20\n");
  dial();
  startLoop();
  ASSERT_TRUE(served(mainQueue()));
  ASSERT_TRUE(served(printerQueue())) << "by the peripheral walk";
  amqp_->DeleteQueue(printerQueue());
  EXPECT_TRUE(served(printerQueue())) << "after a deletion, by the peripheral walk";

  stopLoop();
  amqp_->DeleteQueue(printerQueue());
  handleUevent(*shared_, printerAdd());
  EXPECT_TRUE(served(printerQueue())) << "after a deletion, by a hot-plug add";
  EXPECT_TRUE(amqp_->DeclareAsTheAgent(printerQueue())) << "declared again as durable and classic";
  EXPECT_EQ(openQueueLines(printerQueue()), 1) << "still the one serving task";
}

// Deleted while the task's connection is down: the queue is declared once
// the connection is back, and the task subscribes again on its new channel.
TEST_F(AgentServing, AQueueDeletedRightAfterTheConnectionsWereClosedIsServedAgain) {
  dial();
  startLoop();
  ASSERT_TRUE(served(mainQueue()));
  dropAgentConnection();
  amqp_->DeleteQueue(mainQueue());
  ASSERT_TRUE(served(mainQueue()));
  EXPECT_EQ(amqp_->Call(mainQueue(), "version").value_or("<none>"), quorvel::version);
  EXPECT_EQ(openQueueLines(mainQueue()), 1) << "still the one serving task";
}

// With the agent's own 5 s waits: from the state check's first failed
// inspection of the deleted queue to its consumer again takes at most two
// cycles.
TEST_F(AgentServing, ADeletedQueueIsServedAgainWithinTwoStateCycles) {
  rabbitmq::delay = 5s;
  statePause = 5s;
  dial();
  startLoop();
  ASSERT_TRUE(served(mainQueue()));
  const std::string failed = "Failed to inspect queue '" + mainQueue() + "'";
  const int failedBefore = countPrefix(failed);
  amqp_->DeleteQueue(mainQueue());
  ASSERT_TRUE(testsupport::WaitFor([&] { return countPrefix(failed) > failedBefore; }, 15s, 10ms));
  const auto missing = std::chrono::steady_clock::now();
  ASSERT_TRUE(testsupport::WaitFor([&] { return consumers(mainQueue()) == 1; }, 30s, 10ms));
  const auto back = std::chrono::steady_clock::now() - missing;
  std::cout << "served again " << std::chrono::duration_cast<std::chrono::milliseconds>(back).count()
            << " ms after the probe found the queue missing\n";
  // Two cycles: two pauses and two cycles' work, which a loaded machine slows.
  EXPECT_LE(back, 2 * statePause.load() + 2s);
  EXPECT_EQ(openQueueLines(mainQueue()), 1);
}

// The broker cannot be had while the main queue's serving task lives. Each
// state cycle then logs, once, the line that a serving set-up logs on that
// failure, for as long as the outage lasts; once the broker is back, the
// same task serves the queue again.
enum class Outage { ApplicationStopped, LoginRefusedAfterAClose };

const char* name(Outage outage) {
  return outage == Outage::ApplicationStopped ? "ApplicationStopped" : "LoginRefusedAfterAClose";
}
void PrintTo(Outage outage, std::ostream* os) { *os << name(outage); }

class AgentOutage : public AgentOnBroker, public ::testing::WithParamInterface<Outage> {
 protected:
  void begin() {
    if (GetParam() == Outage::ApplicationStopped) {
      ASSERT_TRUE(broker_.Ctl({"stop_app"}));
    } else {
      // The agent's password is changed on the broker, and its connection closed.
      ASSERT_TRUE(broker_.Ctl({"change_password", agentUser, "changed-" + agentPassword}));
      ASSERT_TRUE(broker_.Ctl({"close_all_user_connections", agentUser, "outage test"}));
    }
  }
  void end() {
    if (GetParam() == Outage::ApplicationStopped) {
      ASSERT_TRUE(broker_.Ctl({"start_app"}));
    } else {
      ASSERT_TRUE(broker_.Ctl({"change_password", agentUser, agentPassword}));
    }
  }
  void TearDown() override {
    broker_.Ctl({"start_app"});
    broker_.Ctl({"change_password", agentUser, agentPassword});
    AgentOnBroker::TearDown();
  }
  // Notes, at the start of each state cycle, when it started and how often
  // `line` had been logged by then.
  void startLoopCounting(const std::string& line) {
    startLoop([this, line] {
      std::lock_guard lock(cyclesMutex_);
      cycles_.emplace_back(std::chrono::steady_clock::now(), count(line));
    });
  }
  std::vector<std::pair<std::chrono::steady_clock::time_point, int>> cycles() {
    std::lock_guard lock(cyclesMutex_);
    return cycles_;
  }

 private:
  std::mutex cyclesMutex_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, int>> cycles_;
};

TEST_P(AgentOutage, EveryStateCycleLogsTheSetUpsLineAndTheQueueIsServedAgain) {
  const std::string line = "Failed to open a channel: " + rabbitmq::NotOpenError().Text();
  dial();
  startLoopCounting(line);
  ASSERT_TRUE(served(mainQueue()));
  EXPECT_EQ(count(line), 0);

  const auto client = shared_->Conn()->Client();
  begin();
  ASSERT_TRUE(testsupport::WaitFor([&] { return client->IsClosed(); }, 20s));
  const auto ended = std::chrono::steady_clock::now();
  const auto inOutage = [&] {
    std::vector<int> counts;
    for (const auto& [at, n] : cycles()) {
      if (at > ended) counts.push_back(n);
    }
    return counts;
  };
  ASSERT_TRUE(testsupport::WaitFor([&] { return inOutage().size() >= 9; }, 60s));
  const std::vector<int> counts = inOutage();
  for (std::size_t i = 1; i < counts.size(); ++i) {
    EXPECT_EQ(counts[i] - counts[i - 1], 1) << "cycle " << i << " of the outage";
  }
  EXPECT_EQ(countPrefix("Failed to open a channel: "), count(line)) << "no other text";
  EXPECT_EQ(countPrefix("Failed to declare a queue: "), 0);

  end();
  ASSERT_TRUE(served(mainQueue(), 60s));
  EXPECT_EQ(amqp_->Call(mainQueue(), "version").value_or("<none>"), quorvel::version);
  EXPECT_EQ(consumers(mainQueue()), 1);
  EXPECT_EQ(openQueueLines(mainQueue()), 1) << "still the one serving task";
  // Served again, the cycles log nothing more.
  const int after = count(line);
  const std::size_t cyclesBefore = cycles().size();
  ASSERT_TRUE(testsupport::WaitFor([&] { return cycles().size() >= cyclesBefore + 3; }, 30s));
  EXPECT_EQ(count(line), after);
}

// Named "AgentServing/...", for the thread sanitizer's run, which picks the serving tests by name.
INSTANTIATE_TEST_SUITE_P(AgentServing, AgentOutage,
                         ::testing::Values(Outage::ApplicationStopped, Outage::LoginRefusedAfterAClose),
                         [](const auto& info) { return std::string(name(info.param)); });

// A hot-plug "add" of a printer whose queue a live task serves declares the
// queue again. When that fails, the add logs, once, what a serving set-up
// logs on the same failure, and starts no second task.
enum class AddFailure { BrokerStopped, QueueRemadeWithOtherProperties };

void PrintTo(AddFailure failure, std::ostream* os) {
  *os << (failure == AddFailure::BrokerStopped ? "BrokerStopped" : "QueueRemadeWithOtherProperties");
}

class AgentFailedAdd : public AgentOnBroker, public ::testing::WithParamInterface<AddFailure> {
 protected:
  void TearDown() override {
    broker_.Ctl({"start_app"});
    AgentOnBroker::TearDown();
  }
};

TEST_P(AgentFailedAdd, LogsTheSetUpsLineOnceAndStartsNoSecondTask) {
  dial();
  handleUevent(*shared_, printerAdd());
  ASSERT_TRUE(served(printerQueue()));
  ASSERT_EQ(openQueueLines(printerQueue()), 1);

  std::string line;  // what the add logs, or its beginning
  if (GetParam() == AddFailure::BrokerStopped) {
    const auto client = shared_->Conn()->Client();
    ASSERT_TRUE(broker_.Ctl({"stop_app"}));
    ASSERT_TRUE(testsupport::WaitFor([&] { return client->IsClosed(); }, 20s));
    line = "Failed to open a channel: " + rabbitmq::NotOpenError().Text();
  } else {
    amqp_->DeleteQueue(printerQueue());
    amqp_->DeclareTransient(printerQueue());
    line = "Failed to declare a queue: Exception (406) Reason: \"PRECONDITION_FAILED - inequivalent arg 'durable'";
  }
  handleUevent(*shared_, printerAdd());
  EXPECT_EQ(countPrefix(line), 1) << testing::PrintToString(log_.Messages());
  std::this_thread::sleep_for(500ms);  // time for a second task to set up
  EXPECT_EQ(countPrefix("Failed to "), 1) << "one line, from the declaration on the live task's behalf";
  EXPECT_EQ(count("Open queue: " + printerQueue()), 1) << "a second serving task was started";

  if (GetParam() == AddFailure::BrokerStopped) {
    ASSERT_TRUE(broker_.Ctl({"start_app"}));
    EXPECT_TRUE(served(printerQueue(), 60s)) << "by the same task, once the broker is back";
    EXPECT_EQ(count("Open queue: " + printerQueue()), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(AgentServing, AgentFailedAdd,
                         ::testing::Values(AddFailure::BrokerStopped, AddFailure::QueueRemadeWithOtherProperties),
                         [](const auto& info) { return testing::PrintToString(info.param); });

class AgentGrowth : public AgentOnBroker {
 protected:
  void restartBroker() {
    ASSERT_TRUE(broker_.Ctl({"stop_app"}));
    std::this_thread::sleep_for(2s);  // several state cycles and re-dials fail meanwhile
    ASSERT_TRUE(broker_.Ctl({"start_app"}));
    ASSERT_TRUE(served(mainQueue(), 60s)) << "after a restart";
  }
  // Runs the state check's serving of the main queue (its probe, and a
  // serving task when the probe finds no consumer) until `times` set-ups
  // have failed with the line.
  void failSetUps(const std::string& failure, int times) {
    const int until = countPrefix(failure) + times;
    const auto deadline = std::chrono::steady_clock::now() + 150s;
    while (countPrefix(failure) < until && std::chrono::steady_clock::now() < deadline) {
      if (!isQuorvelConnected(*shared_)) addQuorvel(*shared_);
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(countPrefix(failure), until);
  }
  // 200 failed set-ups, after a few to settle, leave the figures as they were.
  void expectNoGrowthFromFailedSetUps(const std::string& failure) {
    failSetUps(failure, 5);
    const Figures steady = settledFigures();
    failSetUps(failure, 200);
    testbroker::ExpectBackAtSteady(steady);
  }
};

// Requesters that send "version" to the main queue one after another until
// stopped, each waiting for its reply. A request whose requester lost its
// own connection (the broker restarting) or got no reply in time is sent
// again; those that never got a reply stay counted.
testbroker::Load::Options versionLoad(int port, int requesters) {
  return {.port = port,
          .queue = std::to_string(quorvelId) + "-main",
          .requesters = requesters,
          .body = [](const std::string&) { return std::string("version"); },
          .reply = [](const std::string&) { return quorvel::version; },
          .replyLimit = 20s,
          .sendAgain = true};
}

TEST_F(AgentGrowth, ConnectionClosesAndBrokerRestartsUnderLoadLeaveNothingBehind) {
  dial();
  startLoop();
  ASSERT_TRUE(served(mainQueue()));
  // Once through a close and a restart under load, so that what is made on
  // first use (the allocator's heap, the thread stacks that the C library
  // keeps for reuse) exists before the baseline.
  {
    testbroker::Load warmUp(versionLoad(broker_.Port(), 3));
    dropAgentConnection();
    ASSERT_TRUE(served(mainQueue()));
    restartBroker();
    warmUp.Stop();
  }
  amqp_.reset();
  stopLoop();
  const Figures steady = settledFigures();
  startLoop();

  testbroker::Load load(versionLoad(broker_.Port(), 3));
  for (int i = 0; i < 20; ++i) {
    dropAgentConnection();
    ASSERT_TRUE(served(mainQueue())) << "after close " << i + 1;
  }
  for (int i = 0; i < 2; ++i) {
    restartBroker();
  }
  std::this_thread::sleep_for(2s);
  load.Stop();
  amqp_.reset();
  stopLoop();
  testbroker::ExpectBackAtSteady(steady);
  EXPECT_GT(load.Sent(), 20);
  EXPECT_EQ(load.Answered(), load.Sent()) << "every request is answered";
  EXPECT_EQ(load.Wrong(), 0);
  EXPECT_EQ(count("Open queue: " + mainQueue()), 1) << "one serving task for the life of the connection";
}

TEST_F(AgentGrowth, TwentyQueueDeletionsLeaveNothingBehind) {
  dial();
  startLoop();
  ASSERT_TRUE(served(mainQueue()));
  // Once before the baseline, so that what is made on first use exists: a
  // deletion, and a peripheral walk, whose first device typing starts the
  // USB library's event thread for the life of the process (a slow machine
  // may not have walked yet).
  amqp_->DeleteQueue(mainQueue());
  ASSERT_TRUE(served(mainQueue()));
  stopLoop();
  addRegisteredPeripherals(*shared_);
  const Figures steady = settledFigures();
  startLoop();

  for (int i = 0; i < 20; ++i) {
    amqp_->DeleteQueue(mainQueue());
    ASSERT_TRUE(served(mainQueue())) << "after deletion " << i + 1;
  }
  stopLoop();
  testbroker::ExpectBackAtSteady(steady);
  EXPECT_EQ(amqp_->Call(mainQueue(), "version").value_or("<none>"), quorvel::version);
  EXPECT_EQ(count("Open queue: " + mainQueue()), 1) << "one serving task throughout";
}

TEST_F(AgentGrowth, TwoHundredRefusedDeclarationsLeaveNothingBehind) {
  amqp_->DeclareTransient(mainQueue());
  dial();
  amqp_.reset();
  expectNoGrowthFromFailedSetUps("Failed to declare a queue: ");
}

TEST_F(AgentGrowth, TwoHundredSetUpsWithTheBrokerAwayLeaveNothingBehind) {
  rabbitmq::delay = 1s;
  dial();
  amqp_.reset();
  ASSERT_TRUE(broker_.Ctl({"stop_app"}));
  struct Restart {
    const PrivateBroker& broker;
    ~Restart() { broker.Ctl({"start_app"}); }
  } restart{broker_};
  expectNoGrowthFromFailedSetUps("Failed to open a channel: ");

  // Back again: the queue is served by a new task.
  ASSERT_TRUE(broker_.Ctl({"start_app"}));
  startLoop();
  EXPECT_TRUE(served(mainQueue(), 60s));
}

}  // namespace
}  // namespace agent
