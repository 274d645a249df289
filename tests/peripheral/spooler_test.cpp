// Print jobs through the real spooler: CUPS with raw queues on the capture
// backend (scripts/start-cups.sh), which keeps each job's bytes as one file
// under /var/spool/quorvel-capture/<queue>/, named by job id. Each test uses
// a queue of its own, so tests can run side by side.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "peripheral/action.h"
#include "peripheral/peripheral.h"
#include "peripheral_fixtures.h"
#include "support/test_support.h"

namespace {

using peripheral::Peripheral;
using peripheraltest::Bytes;
using peripheraltest::LprRecorder;
namespace fs = std::filesystem;

const fs::path captureRoot = "/var/spool/quorvel-capture";

// The jobs a queue's capture backend receives after this object is made.
class Capture {
 public:
  explicit Capture(std::string queue) : dir_(captureRoot / queue) {
    if (!fs::is_directory(dir_)) throw std::runtime_error("no capture queue " + dir_.string() + ": run scripts/start-cups.sh");
    before_ = names();
  }

  // Waits until `count` new jobs have arrived, then a little longer to see
  // that no more follow; returns the bytes of every new job in job order.
  std::vector<std::string> Jobs(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(30)) const {
    (void)testsupport::WaitFor([&] { return fresh().size() >= count; }, timeout, std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<std::string> out;
    for (const auto& n : fresh()) out.push_back(testsupport::ReadFile(dir_ / n));
    return out;
  }

 private:
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      auto n = e.path().filename().string();
      if (!n.empty() && n[0] != '.') out.insert(n);
    }
    return out;
  }
  std::vector<std::string> fresh() const {
    std::vector<std::string> out;
    for (const auto& n : names())
      if (!before_.count(n)) out.push_back(n);
    return out;  // sorted: zero-padded job ids
  }

  fs::path dir_;
  std::set<std::string> before_;
};


TEST(Spooler, EscPosCommandsReachThePrinterExactly) {
  Capture capture("1a2b-3c4d");
  auto p = peripheraltest::PrinterRecord("1a2b", "3c4d");
  std::vector<std::string> expected;
  for (const auto& c : peripheraltest::EscPosCommands()) {
    c.send(p);
    expected.insert(expected.end(), c.jobs.begin(), c.jobs.end());
  }
  EXPECT_EQ(capture.Jobs(expected.size()), expected);
}

TEST(Spooler, PayloadBytesPassUnchanged) {
  Capture capture("c0de-0001");
  const std::string payload =
      Bytes({0x00, 0x1b, 0x40, 0xff, 0xfe, 0xc3, 0x28, 0x00, 0x00, 'a', 0xe2, 0x82, 0xac, '\r', '\n', 'e', 'n', 'd'});
  auto [reply, err] = peripheraltest::PrinterRecord("c0de", "0001").Print(payload);
  EXPECT_EQ(reply, "OK");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(capture.Jobs(1), std::vector<std::string>{payload});
}

TEST(Spooler, EmptyJobRunsLprWhichTheSpoolerRefuses) {
  // CUPS refuses a document of no bytes, so lpr fails: the job is made and
  // run, and the reply follows lpr's status.
  Capture capture("c0de-0002");
  LprRecorder lpr(0, "/usr/bin/lpr");
  auto [reply, err] = peripheraltest::PrinterRecord("c0de", "0002").Print("");
  EXPECT_EQ(reply, "ERROR");
  EXPECT_EQ(err.Text(), "exit status 1");
  auto calls = lpr.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][1], "c0de-0002");
  EXPECT_EQ(lpr.Job(1), "");
  EXPECT_NE(lpr.JobStat(1), "missing");
  EXPECT_FALSE(fs::exists(calls[0][2]));
  EXPECT_TRUE(capture.Jobs(0, std::chrono::seconds(1)).empty());
}

TEST(Spooler, ActivationCodeReceiptIsTenJobsInOrder) {
  Capture capture("c0de-0003");
  peripheraltest::PrinterRecord("c0de", "0003").PrintActivationCode("X7K2-9QPA");
  EXPECT_EQ(capture.Jobs(10), peripheraltest::ActivationCodeJobs("X7K2-9QPA"));
}

TEST(Spooler, EmptyActivationCodeLeavesItsJobToTheSpooler) {
  // The seventh job is empty; the spooler refuses it and the other nine print.
  Capture capture("c0de-0004");
  peripheraltest::PrinterRecord("c0de", "0004").PrintActivationCode("");
  auto expected = peripheraltest::ActivationCodeJobs("");
  ASSERT_EQ(expected[6], "");
  expected.erase(expected.begin() + 6);
  EXPECT_EQ(capture.Jobs(9), expected);
}

TEST(Spooler, NonexistentQueueGivesErrorAndLeavesNoFile) {
  LprRecorder lpr(0, "/usr/bin/lpr");
  auto [reply, err] = peripheraltest::PrinterRecord("dead", "beef").Print("lost");
  EXPECT_EQ(reply, "ERROR");
  EXPECT_EQ(err.Text(), "exit status 1");
  auto calls = lpr.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][1], "dead-beef");
  EXPECT_EQ(lpr.Job(1), "lost");
  EXPECT_FALSE(fs::exists(calls[0][2])) << calls[0][2];
}

TEST(Spooler, HostileIdsRunNoOtherCommand) {
  testsupport::TempDir dir;
  testsupport::ScopedChdir cd(dir.Path());
  Capture capture("c0de-0006");
  LprRecorder lpr(0, "/usr/bin/lpr");
  for (const auto& [vendor, product] : std::vector<std::pair<std::string, std::string>>{
           {"c0de;touch x", "0006"},
           {"c0de", "0006;touch x"},
           {"c0de-0006 $(touch x) #", "0"},
       }) {
    auto [reply, err] = peripheraltest::PrinterRecord(vendor, product).Print("hostile");
    EXPECT_EQ(reply, "ERROR") << vendor << " " << product;
  }
  EXPECT_EQ(lpr.Calls().size(), 3u);
  EXPECT_TRUE(fs::is_empty(dir.Path())) << "a command other than lpr ran";
  // Nothing reached the printer whose name the hostile ids begin with.
  EXPECT_TRUE(capture.Jobs(0, std::chrono::seconds(1)).empty());
}

TEST(Spooler, PrinterQueueRequestIsPrintedWhole) {
  Capture capture("c0de-0005");
  auto handler = peripheral::BoundHandler(peripheraltest::PrinterRecord("c0de", "0005"));
  auto [reply, err] = handler("open");
  EXPECT_EQ(reply, "OK");
  EXPECT_FALSE(err);
  EXPECT_EQ(capture.Jobs(1), std::vector<std::string>{"open"});
}

}  // namespace
