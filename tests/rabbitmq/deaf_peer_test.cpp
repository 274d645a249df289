// The link against a stand-in broker (tests/fixtures/deaf_broker.py) that
// stops reading while the link still has replies or messages to send: the
// send that can no longer go out must not hold the link up for good.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rabbitmq/connection.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testsupport::WaitFor;

// The stand-in broker as a child process, killed with the object.
class DeafBroker {
 public:
  explicit DeafBroker(const std::vector<std::string>& options) {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(QUORVEL_FIXTURES_DIR) + "/deaf_broker.py",
                                  "--port-file", (dir_.Path() / "port").string(), "--log", log().string()};
    argv.insert(argv.end(), options.begin(), options.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // also when this test dies
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    if (!WaitFor([&] { return fs::exists(dir_.Path() / "port"); }, 20s)) {
      throw std::runtime_error("the stand-in broker did not come up");
    }
    port_ = std::stoi(testsupport::ReadFile(dir_.Path() / "port"));
  }
  ~DeafBroker() {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  DeafBroker(const DeafBroker&) = delete;
  DeafBroker& operator=(const DeafBroker&) = delete;

  std::string Url() const { return "amqp://guest:guest@127.0.0.1:" + std::to_string(port_) + "/"; }
  // Whether the stand-in has logged this event line.
  bool Logged(const std::string& event) const {
    std::istringstream in(testsupport::ReadFile(log()));
    for (std::string line; std::getline(in, line);) {
      if (line == event || line.rfind(event + " ", 0) == 0) return true;
    }
    return false;
  }
  std::string Log() const { return testsupport::ReadFile(log()); }

 private:
  fs::path log() const { return dir_.Path() / "events"; }

  testsupport::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

int threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A reply or message far larger than the socket buffers on both sides can
// hold in a few dozen: the stand-in's receive buffer is made small, too.
const std::string big(64 * 1024, 'r');

class LinkDeafPeer : public ::testing::Test {
 protected:
  void SetUp() override { rabbitmq::delay.store(100ms); }
  void TearDown() override {
    rabbitmq::delay.store(5s);
    rabbitmq::closeWait.store(3s);
  }
};

// Which thread the stuck send is on: the request loop, which sends replies
// and acknowledgements itself under the state lock, or the I/O thread, which
// sends what other threads hand it (here publishes).
struct StuckSender {
  const char* name;
  const char* deafAfter;
  friend void PrintTo(const StuckSender& s, std::ostream* os) { *os << s.name; }
};

class DeafPeerDrop : public LinkDeafPeer, public ::testing::WithParamInterface<StuckSender> {};

// The heartbeat rule holds for a connection whose sends are stuck as for a
// silent one: it is dropped and dialled again, and the link serves on the
// new connection. This runs the rule in real time (two heartbeat intervals).
TEST_P(DeafPeerDrop, IsDroppedAndDialledAgain) {
  const bool requestLoop = std::string(GetParam().deafAfter) == "consume";
  DeafBroker broker({"--deaf-after", GetParam().deafAfter, "--deliveries", "400", "--rcvbuf", "4096"});
  const int threadsBefore = threads();
  auto [conn, err] = rabbitmq::Dial(broker.Url());
  ASSERT_FALSE(err) << err.Text();
  std::cout << "[ figures  ] threads of one connection: " << threads() - threadsBefore << "\n";

  std::atomic<int> sent{0};
  std::atomic<bool> publishFailed{false};
  std::jthread work;
  if (requestLoop) {
    work = std::jthread([&, conn = conn](std::stop_token stop) {
      conn->Serve("deaf-requests", [&](const std::string&) {
        ++sent;
        return std::pair{big, common::Error()};
      }, stop);
    });
  } else {
    auto [channel, chErr] = conn->Channel();
    ASSERT_FALSE(chErr) << chErr.Text();
    work = std::jthread([&, channel = channel](std::stop_token stop) {
      rabbitmq::Publishing msg;
      msg.Body = big;
      while (!stop.stop_requested()) {
        if (channel->Client()->Publish("", "deaf-replies", false, false, msg)) {
          publishFailed = true;
          return;
        }
        ++sent;
      }
    });
  }
  ASSERT_TRUE(WaitFor([&] { return broker.Logged("deaf 1"); }, 20s)) << broker.Log();
  const auto deaf = Clock::now();
  ASSERT_TRUE(WaitFor([&] { return broker.Logged("quiet 1"); }, 20s)) << broker.Log();
  EXPECT_GT(sent.load(), 0);
  ASSERT_TRUE(WaitFor([&] { return broker.Logged("connection 2"); }, 30s)) << broker.Log();
  const auto redial = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - deaf);
  std::cout << "[ figures  ] dropped and dialled again " << redial.count() << " ms after the peer stopped reading\n";
  if (requestLoop) {
    // The served queue is subscribed again on the new connection.
    EXPECT_TRUE(WaitFor([&] { return broker.Logged("consume 2"); }, 10s)) << broker.Log();
  } else {
    EXPECT_TRUE(WaitFor([&] { return publishFailed.load(); }, 10s));
  }
  work.request_stop();
  work.join();
}

// Named "Link/...", as the link's other tests, for the sanitizer runs that pick them by name.
INSTANTIATE_TEST_SUITE_P(Link, DeafPeerDrop,
                         ::testing::Values(StuckSender{"RequestLoop", "consume"}, StuckSender{"IoThread", "channel"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The orderly close gives up after closeWait when the broker takes nothing
// more, and ends the connection then: the close returns, the connection has
// ended, and the send that was stuck fails. (The stand-in, reading nothing,
// cannot see the end itself.)
TEST_F(LinkDeafPeer, CloseOfAConnectionWhoseSendIsStuckIsBounded) {
  rabbitmq::closeWait.store(300ms);
  DeafBroker broker({"--deaf-after", "channel", "--rcvbuf", "4096"});
  auto [client, err] = rabbitmq::ClientConnection::Open(broker.Url());
  ASSERT_FALSE(err) << err.Text();
  auto [channel, chErr] = client->OpenChannel();
  ASSERT_FALSE(chErr) << chErr.Text();
  std::atomic<bool> publishFailed{false};
  std::jthread publisher([&, channel = channel](std::stop_token stop) {
    rabbitmq::Publishing msg;
    msg.Body = big;
    while (!stop.stop_requested()) {
      if (channel->Publish("", "deaf-replies", false, false, msg)) {
        publishFailed = true;
        return;
      }
    }
  });
  ASSERT_TRUE(WaitFor([&] { return broker.Logged("quiet 1"); }, 20s)) << broker.Log();

  std::atomic<bool> closed{false};
  common::Error closeErr;
  const auto start = Clock::now();
  std::jthread closer([&, client = client] {
    closeErr = client->Close();
    closed = true;
  });
  ASSERT_TRUE(WaitFor([&] { return closed.load(); }, 10s)) << "the close did not return";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  std::cout << "[ figures  ] the close returned after " << took.count() << " ms\n";
  EXPECT_GE(took, 300ms);
  EXPECT_TRUE(closeErr);
  EXPECT_TRUE(client->IsClosed());
  EXPECT_TRUE(WaitFor([&] { return publishFailed.load(); }, 5s));
}

}  // namespace
