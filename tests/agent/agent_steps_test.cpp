// The agent's steps in process, with the cloud unreachable (a closed
// loopback port), the stub lsusb and the lpr recorder first on PATH.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "apispec/http.h"
#include "cmd/quorvel/enrolment.h"
#include "cmd/quorvel/hotplug.h"
#include "cmd/quorvel/peripheral_walk.h"
#include "cmd/quorvel/settings_store.h"
#include "cmd/quorvel/shared_state.h"
#include "cmd/quorvel/state_loop.h"
#include "cmd/quorvel/usb_listing.h"
#include "quorvel/settings_file.h"
#include "support/cloud_stub.h"
#include "stub_lsusb.h"
#include "support/test_support.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string offline = "No internet connection\n";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class AgentSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fs::create_directories(lprDir_);
    fs::create_symlink(fs::path(QUORVEL_FIXTURES_DIR) / "lpr-recorder", bin_ / "lpr");
    setenv("PATH", (bin_.string() + ":" + getenv("PATH")).c_str(), 1);
    setenv("LPR_RECORD_DIR", lprDir_.c_str(), 1);
    // Port 1 on loopback refuses at once: the cloud does not answer.
    testsupport::WriteFile(dir_.Path() / ".env", "QUORVEL_CORE_API_URL=http://127.0.0.1:1/\n");
    ASSERT_FALSE(quorvel::CreateConfig().Failed());
    loadEnvConfig();
  }

  // The bytes of every print job so far, in order, as hexadecimal.
  std::vector<std::string> printJobs() const {
    std::vector<std::string> jobs;
    for (int n = 1; fs::exists(lprDir_ / ("job-" + std::to_string(n))); ++n) {
      jobs.push_back(testsupport::Hex(testsupport::ReadFile(lprDir_ / ("job-" + std::to_string(n)))));
    }
    return jobs;
  }
  std::vector<std::string> lprCalls() const { return lines(testsupport::ReadFile(lprDir_ / "calls")); }
  int count(const std::string& message) const {
    int n = 0;
    for (const auto& m : log_.Messages()) n += m == message;
    return n;
  }

  testsupport::TempDir dir_;
  testsupport::ScopedChdir cd_{dir_.Path()};
  agenttest::StubLsusb lsusb_{dir_.Path()};
  fs::path bin_ = dir_.Path() / "bin";
  fs::path lprDir_ = dir_.Path() / "lpr";
  testsupport::LogCapture log_;
  SharedState shared_;
};

UEvent event(const std::string& action, std::map<std::string, std::string> env) {
  UEvent e;
  e.Action = action;
  e.Env = std::move(env);
  e.Env["ACTION"] = action;
  return e;
}

TEST_F(AgentSteps, PrinterAddIsRememberedAndTheOfflineLineIsPrintedOnIt) {
  handleUevent(shared_, event("add", {{"DEVICETYPE", "LP"},
                             {"VENDORID", "1a2b"},
                             {"PRODUCTID", "3c4d"},
                             {"MANUFACTURER", "Acme"},
                             {"PRODUCT", "TM-T20"},
                             {"DEVNAME", "/dev/usb/lp0"}}));
  auto printer = shared_.Lineprint();
  EXPECT_TRUE(printer.CanPrint);
  EXPECT_FALSE(printer.IsCashDrawer);
  EXPECT_EQ(printer.TypeIndicator, "receipt_printer");
  EXPECT_EQ(printer.Name, "Acme - TM-T20");
  EXPECT_EQ(printer.DevName, "/dev/usb/lp0");
  EXPECT_EQ(printer.VendorId, "1a2b");
  EXPECT_EQ(printer.ProductId, "3c4d");
  // registeredPeripheral's online test failed: logged once, printed on the printer just added.
  EXPECT_EQ(count(offline), 1);
  const std::string noInternetHex = "4E6F20696E7465726E657420636F6E6E656374696F6E";
  EXPECT_EQ(printJobs(), (std::vector<std::string>{noInternetHex, "1B6401"}));
  ASSERT_GE(lprCalls().size(), 3u);
  EXPECT_EQ(lprCalls()[0], "-P");
  EXPECT_EQ(lprCalls()[1], "1a2b-3c4d");
}

TEST_F(AgentSteps, AddOfATypeThatOnlyContainsLPIsNotRemembered) {
  handleUevent(shared_, event("add", {{"DEVICETYPE", "LPT"}, {"VENDORID", "1a2b"}, {"PRODUCTID", "3c4d"}}));
  EXPECT_FALSE(shared_.Lineprint().CanPrint);
  EXPECT_EQ(count(offline), 1);
  EXPECT_TRUE(printJobs().empty());
}

TEST_F(AgentSteps, AnEventWithoutIdsOrNamesGivesEmptyTexts) {
  handleUevent(shared_, event("add", {{"DEVICETYPE", "LP"}}));
  auto printer = shared_.Lineprint();
  EXPECT_EQ(printer.VendorId, "");
  EXPECT_EQ(printer.ProductId, "");
  EXPECT_EQ(printer.Name, " - ");
}

TEST_F(AgentSteps, TheActivationCodeIsPrintedOnceUntilAPrinterIsRemoved) {
  // Before any printer: nothing printed, the flag stays down.
  EXPECT_TRUE(awaitConnection(shared_).Failed());
  EXPECT_TRUE(printJobs().empty());
  EXPECT_FALSE(shared_.ActivationCodePrinted());

  auto printer = createPeripheral(7, "1a2b", "3c4d");
  printer.SetDeviceLP();
  shared_.SetLineprint(printer);
  setenv("QUORVEL_ACTIVATION_CODE", "K-42", 1);
  auto config = CurrentConfig();
  config.ActivationCode = "K-42";
  setConfig(config);

  EXPECT_TRUE(awaitConnection(shared_).Failed());  // the cloud does not answer
  const std::vector<std::string> receipt{"1B40", "1B6405", "1D2110", "416B746976657269"
                                         "6E67736B6F6465",
                                         "1B6401", "1D2130", "4B2D3432", "1B6401", "1B6408", "0A1B69"};
  EXPECT_EQ(printJobs(), receipt);
  EXPECT_TRUE(shared_.ActivationCodePrinted());

  awaitConnection(shared_);
  EXPECT_EQ(printJobs().size(), 10u) << "printed again without a removal";

  handleUevent(shared_, event("remove", {{"DEVICETYPE", "HID"}}));  // does not pass the filter in the agent; still clears
  EXPECT_FALSE(shared_.ActivationCodePrinted());
  EXPECT_TRUE(shared_.Lineprint().CanPrint) << "a removal keeps the remembered printer";
  awaitConnection(shared_);
  EXPECT_EQ(printJobs().size(), 20u);
}

TEST_F(AgentSteps, TheWalkSkipsEntriesTooShortToHoldTwoIds) {
  lsusb_.Devices("e2e0:abcd\tPrinter\n");
  auto config = CurrentConfig();
  config.Peripherals = {"", "ab", "1a2b3c4", "e2e0abcdTAIL"};
  setConfig(config);
  addRegisteredPeripherals(shared_);
  // Only the one complete, present entry reached registeredPeripheral, whose online test failed.
  EXPECT_EQ(count(offline), 1);
}

TEST_F(AgentSteps, TheWalkSkipsAbsentAndRefusedPeripherals) {
  lsusb_.Devices("e2e0:0001\tPrinter\ne2e0:0002\tPrinter\n");
  testsupport::WriteFile(dir_.Path() / "allowed_peripherals.txt", "e2e0:0001\ne2e0:0003\n");
  auto config = CurrentConfig();
  config.Peripherals = {"e2e00002", "e2e00003", "e2e00001"};  // refused, absent, admitted and present
  setConfig(config);
  addRegisteredPeripherals(shared_);
  EXPECT_EQ(count(offline), 1);
}

TEST_F(AgentSteps, KeysAreNeverLostBetweenConcurrentRewrites) {
  constexpr int keys = 40;
  std::thread hotplug([] {
    for (int i = 0; i < keys; ++i) {
      char vendor[8];
      std::snprintf(vendor, sizeof vendor, "aa%02d", i);
      addPeripheralKey(createPeripheral(1, vendor, "bbbb"));
    }
  });
  for (int i = 0; i < keys; ++i) {
    ASSERT_FALSE(rewriteSettings([i](quorvel::Config& c) { c.Token = "token-" + std::to_string(i); }).Failed());
    auto p = createPeripheral(1, "cc" + std::to_string(10 + i), "dddd");
    addPeripheralKeyAndReload(p);
  }
  hotplug.join();
  loadEnvConfig();
  auto listed = CurrentConfig().Peripherals;
  EXPECT_EQ(listed.size(), 2u * keys);
  for (int i = 0; i < keys; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "aa%02dbbbb", i);
    EXPECT_NE(std::find(listed.begin(), listed.end(), key), listed.end()) << key;
    auto own = "cc" + std::to_string(10 + i) + "dddd";
    EXPECT_NE(std::find(listed.begin(), listed.end(), own), listed.end()) << own;
  }
  EXPECT_EQ(CurrentConfig().Token, "token-" + std::to_string(keys - 1));
}

TEST_F(AgentSteps, AKeyAlreadyListedIsNotWrittenTwice) {
  auto p = createPeripheral(1, "1a2b", "3c4d");
  addPeripheralKey(p);
  addPeripheralKey(p);
  addPeripheralKeyAndReload(p);
  EXPECT_EQ(CurrentConfig().Peripherals, std::vector<std::string>{"1a2b3c4d"});
  EXPECT_NE(testsupport::ReadFile(dir_.Path() / "quorvel.conf").find("QUORVEL_PERIPHERALS=1a2b3c4d\n"),
            std::string::npos);
}

TEST_F(AgentSteps, AFailedDialIsLoggedWithItsContextAndLeavesNoConnection) {
  auto config = CurrentConfig();
  config.ConnectionString = "amqp://shop:s3cret@127.0.0.1:1/";
  setConfig(config);
  auto err = connectMessageQueue(shared_);
  ASSERT_TRUE(err.Failed());
  EXPECT_EQ(shared_.Conn(), nullptr);
  auto messages = log_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Failed to connect to message queue: " + err.Text() + "\n");
  EXPECT_EQ(messages[0].find("s3cret"), std::string::npos);
}

TEST_F(AgentSteps, OfflineCyclesOnlyScanAndTestTheCloud) {
  statePause = 100ms;
  const auto start = std::chrono::steady_clock::now();
  std::jthread loop([this](std::stop_token stop) { stateLoop(shared_, stop); });
  // A loaded machine (or a sanitizer) only makes each cycle take longer, so
  // wait for the cycles rather than for a fixed time.
  (void)testsupport::WaitFor([&] { return count(offline) >= 4; }, 30s, 10ms);
  loop.request_stop();
  loop.join();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  statePause = std::chrono::seconds(5);
  int cycles = count(offline);
  EXPECT_GE(cycles, 4);
  // The loop pauses between cycles: never more cycles than pauses fit in.
  EXPECT_LE(cycles, 1 + elapsed / 100ms);
  // Nothing but the offline line: no enrolment was attempted.
  for (const auto& m : log_.Messages()) EXPECT_EQ(m, offline);
  EXPECT_EQ(testsupport::ReadFile(dir_.Path() / "quorvel.conf").find("QUORVEL_IDENTIFIER=\n"), 0u);
}

// A cloud that sends a reply's header and then nothing more: the call ends
// at the stall limit (shortened here), the cycle logs it and the loop goes on.
TEST_F(AgentSteps, AStalledCloudReplyEndsTheCycleAndTheLoopGoesOn) {
  testsupport::CloudStub cloud({"--enrol"});
  cloud.Script("POST", "/quorvels", testsupport::StubReply{.Status = 200, .Body = "{}", .BodyDelaySeconds = 120});
  testsupport::WriteFile(dir_.Path() / ".env", "QUORVEL_CORE_API_URL=" + cloud.URL("/") + "\n");
  loadEnvConfig();
  apispec::replyStallLimit = 1s;
  statePause = 100ms;
  auto enrolments = [&] {
    int n = 0;
    for (const auto& r : cloud.Requests()) n += r.Method == "POST" && r.Path == "/quorvels";
    return n;
  };
  {
    std::jthread loop([this](std::stop_token stop) { stateLoop(shared_, stop); });
    (void)testsupport::WaitFor([&] { return enrolments() >= 2; }, 15s, 50ms);
  }
  apispec::replyStallLimit = 60s;
  statePause = 5s;
  EXPECT_GE(enrolments(), 2) << "a later cycle enrols again";
  EXPECT_FALSE(log_.Messages().empty());
  for (const auto& m : log_.Messages()) EXPECT_NE(m.find("POST \"" + cloud.URL("/quorvels") + "\": "), std::string::npos) << m;
}

TEST_F(AgentSteps, ThePauseBetweenCyclesIsFiveSeconds) {
  ASSERT_EQ(statePause.load(), std::chrono::milliseconds(5000));
  auto waitForCount = [&](int n) {
    while (count(offline) < n) std::this_thread::sleep_for(5ms);
    return std::chrono::steady_clock::now();
  };
  std::jthread loop([this](std::stop_token stop) { stateLoop(shared_, stop); });
  auto first = waitForCount(1);
  auto second = waitForCount(2);
  loop.request_stop();
  // The pause follows the end of the first cycle, which itself takes a little.
  EXPECT_GE(second - first, 5000ms);
  EXPECT_LT(second - first, 8000ms);
}

}  // namespace
}  // namespace agent
