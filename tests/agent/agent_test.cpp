// The whole agent in process: built, run from a first start through
// enrolment to serving its main queue and a hot-plugged printer, against the
// cloud stand-in and the broker on loopback, then destroyed. Its uevent
// socket is opened in a private network namespace, where the test injects
// the hot-plug event; everything else talks to the host's loopback.
#include "cmd/quorvel/agent.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "cmd/quorvel/settings_store.h"
#include "cmd/quorvel/state_loop.h"
#include "e2e_harness.h"
#include "footprint.h"
#include "quorvel/main_queue.h"
#include "quorvel/settings_file.h"
#include "rabbitmq/connection.h"
#include "support/cloud_stub.h"
#include "stub_lsusb.h"
#include "support/test_support.h"
#include "uevent_injector.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int randomQuorvelId() {
  std::random_device rd;
  return 100000 + static_cast<int>(rd() % 2000000000u);
}

class AgentLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    // The peripheral walk admits nothing, so no HID enumeration starts
    // libusb's thread, which stays for the life of the process.
    testsupport::WriteFile(dir_.Path() / "allowed_peripherals.txt", "");
    testsupport::WriteFile(dir_.Path() / ".env", "QUORVEL_CORE_API_URL=" + cloud_.URL("/") + "\n");
    ASSERT_FALSE(quorvel::CreateConfig().Failed());
    loadEnvConfig();
    statePause = 100ms;
    rabbitmq::delay = 300ms;
  }

  void TearDown() override {
    statePause = 5s;
    rabbitmq::delay = 5s;
    try {
      e2e::AmqpClient cleanup;
      for (const auto& queue : {mainQueue(), printerQueue()}) cleanup.DeleteQueue(queue);
    } catch (const std::exception&) {
    }
  }

  std::string mainQueue() const { return std::to_string(quorvelId_) + "-main"; }
  std::string printerQueue() const { return std::to_string(quorvelId_) + "-e2e1-0a01"; }
  int onlineProbes() const {
    int n = 0;
    for (const auto& r : cloud_.Requests()) n += r.Method == "GET";
    return n;
  }

  const int quorvelId_ = randomQuorvelId();
  testsupport::TempDir dir_;
  testsupport::ScopedChdir cd_{dir_.Path()};
  agenttest::StubLsusb lsusb_{dir_.Path()};
  testsupport::CloudStub cloud_{{"--enrol", "--quorvel-id", std::to_string(quorvelId_)}};
  testsupport::LogCapture log_;
  e2e::PrivateNetns netns_;
  e2e::AmqpClient amqp_;
};

TEST_F(AgentLifetime, BuiltRunAndDestroyedItLeavesNoThreadOrDescriptorBehind) {
  // ThreadSanitizer starts a thread of its own along with the process's
  // first; one started and ended here puts it in both figures.
  std::thread([] {}).join();
  const testbroker::Footprint before = testbroker::ReadFootprint();

  std::unique_ptr<Agent> agent;
  netns_.RunInside([&] { agent = Agent::Open(); });
  ASSERT_NE(agent, nullptr);
  std::jthread loop([&](std::stop_token stop) { agent->Run(stop); });

  ASSERT_TRUE(testsupport::WaitFor([&] { return amqp_.Consumers(mainQueue()) == 1; }, 60s)) << "the main queue is served";
  EXPECT_EQ(amqp_.Call(mainQueue(), "version").value_or("<none>"), quorvel::version);

  netns_.RunInside([] {
    testsupport::UeventInjector injector;
    ASSERT_TRUE(injector.Send(testsupport::UdevMessage({{"ACTION", "add"},
                                                        {"DEVPATH", "/devices/usb1/1-1/lp0"},
                                                        {"DEVICETYPE", "LP"},
                                                        {"VENDORID", "e2e1"},
                                                        {"PRODUCTID", "0a01"},
                                                        {"MANUFACTURER", "Acme"},
                                                        {"PRODUCT", "TM-T20"}})));
  });
  ASSERT_TRUE(testsupport::WaitFor([&] { return amqp_.Consumers(printerQueue()) == 1; }, 30s)) << "the printer is served";
  EXPECT_TRUE(agent->Shared().Lineprint().CanPrint);
  // A few more cycles with everything running.
  const int probes = onlineProbes();
  ASSERT_TRUE(testsupport::WaitFor([&] { return onlineProbes() >= probes + 3; }, 30s));

  loop.request_stop();
  loop.join();
  agent.reset();

  EXPECT_TRUE(testsupport::WaitFor([&] { return amqp_.Consumers(mainQueue()) == 0; }, 20s));
  EXPECT_EQ(amqp_.Consumers(printerQueue()), 0);
  // Threads that were just ending may take a moment to be gone.
  testsupport::WaitFor([&] {
    const auto now = testbroker::ReadFootprint();
    return now.Threads == before.Threads && now.Descriptors == before.Descriptors;
  }, 5s);
  const testbroker::Footprint after = testbroker::ReadFootprint();
  EXPECT_EQ(after.Threads, before.Threads) << "before " << before << "; after " << after;
  EXPECT_EQ(after.Descriptors, before.Descriptors) << "before " << before << "; after " << after;
  EXPECT_TRUE(log_.Has("Open queue: " + mainQueue() + "\n"));
  EXPECT_TRUE(log_.Has("Open queue: " + printerQueue() + "\n"));
}

}  // namespace
}  // namespace agent
