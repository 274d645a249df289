// The link against a stand-in broker (tests/fixtures/amqp_stub.py) whose
// first connection goes silent once the served queue is subscribed:
// rabbitmq-c gives up on it after two heartbeat intervals and closes the
// socket's descriptor itself. From then on that number belongs to whoever
// opens a socket next (the re-dial, a cloud call, the log), and the ended
// connection's teardown must never reach it, whichever thread ends up doing
// the teardown and whenever. Heartbeats run in real time (2 s offered, so
// the client gives up after about 4 s); the re-dial waits are shortened.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "amqp_stub.h"
#include "rabbitmq/connection.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::WaitFor;
using teststub::AmqpStub;

const std::vector<std::string> silentFirst = {"--silent-first", "--heartbeat", "2", "--deliver", "table:0"};

std::pair<std::string, common::Error> answer(const std::string& body) { return {"answer to " + body, common::Error()}; }

// The open descriptors of this process that are sockets.
std::set<int> socketDescriptors() {
  std::set<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

// The lowest socket descriptor that `open` made: the one a client
// connection's library reads and writes through.
template <class Open>
int lowestNewSocket(Open open) {
  const std::set<int> before = socketDescriptors();
  open();
  for (int fd : socketDescriptors()) {
    if (!before.contains(fd)) return fd;
  }
  return -1;
}

// A connected pair of sockets of the test's own, one end put on a given
// descriptor number; both ends closed with the object.
class SocketPair {
 public:
  // At() is another number when `number` was taken.
  explicit SocketPair(int number) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    // The pair takes the lowest free numbers, `number` among them as a rule.
    if (pair[1] == number) std::swap(pair[0], pair[1]);
    other_ = pair[1];
    if (pair[0] == number) {
      at_ = pair[0];
      return;
    }
    // The lowest free number from `number` on: never one in use.
    at_ = ::fcntl(pair[0], F_DUPFD_CLOEXEC, number);
    ::close(pair[0]);
  }
  ~SocketPair() {
    if (at_ >= 0) ::close(at_);
    if (other_ >= 0) ::close(other_);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  int At() const { return at_; }
  // A byte each way goes through: neither end was shut down.
  bool Usable() const {
    char c = 0;
    return ::send(at_, "a", 1, MSG_NOSIGNAL) == 1 && ::recv(other_, &c, 1, MSG_DONTWAIT) == 1 && c == 'a' &&
           ::send(other_, "b", 1, MSG_NOSIGNAL) == 1 && ::recv(at_, &c, 1, MSG_DONTWAIT) == 1 && c == 'b';
  }

 private:
  int at_ = -1;
  int other_ = -1;
};

class LinkSilentPeer : public ::testing::Test {
 protected:
  // A second between the end and the re-dial: room for the test to put a
  // socket of its own on the number the library closed.
  void SetUp() override { rabbitmq::delay = 1s; }
  void TearDown() override {
    serving_ = {};
    conn_.reset();
    rabbitmq::delay = 5s;
  }

  // Dials the stand-in, noting the number of the first connection's socket,
  // and serves the queue "served" on the connection.
  void dialAndServe() {
    first_ = lowestNewSocket([&] {
      auto [dialled, err] = rabbitmq::Dial(broker_.Url());
      ASSERT_FALSE(err) << err.Text();
      conn_ = dialled;
    });
    ASSERT_TRUE(conn_);
    serving_ = std::jthread([conn = conn_](std::stop_token stop) { conn->Serve("served", answer, stop); });
  }

  AmqpStub broker_{silentFirst};
  int first_ = -1;
  std::shared_ptr<rabbitmq::Connection> conn_;
  std::jthread serving_;
};

// The re-dial takes the number that the library closed; the teardown of the
// ended connection, which comes right after, must leave it alone: the
// second connection serves the request and stays up.
TEST_F(LinkSilentPeer, TheReDialledConnectionStaysUpAndServes) {
  ASSERT_NO_FATAL_FAILURE(dialAndServe());
  ASSERT_TRUE(WaitFor([&] { return broker_.Has("closed 1"); }, 20s)) << "the client did not give up on the silent peer";
  const auto ended = Clock::now();
  ASSERT_TRUE(WaitFor([&] { return broker_.Has("dial 2"); }, 10s));
  ASSERT_TRUE(socketDescriptors().contains(first_)) << "the re-dial did not take the number the library closed";
  ASSERT_TRUE(WaitFor([&] { return broker_.Has("ack 0"); }, 20s)) << "the second connection did not serve";
  const auto back = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ended);
  EXPECT_TRUE(broker_.Has("reply 0 answer to request 0"));
  // Longer than a re-dial's wait: a third dial would have shown by now.
  std::this_thread::sleep_for(rabbitmq::delay.load() + 1500ms);
  EXPECT_FALSE(broker_.Has("closed 2")) << "the second connection was cut";
  EXPECT_FALSE(broker_.Has("dial 3"));
  EXPECT_FALSE(conn_->Client()->IsClosed());
  const std::vector<std::string> events = broker_.Events();
  std::cout << "[ figures  ] back in service " << back.count() << " ms after the silent connection ended, "
            << std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind("dial ", 0) == 0; })
            << " dials in all\n";
}

// A socket of the test's own, opened on the closed number between the end
// and the re-dial, stays usable after the link has dialled again and freed
// the ended connection.
TEST_F(LinkSilentPeer, ASocketOpenedBetweenTheEndAndTheReDialStaysUsable) {
  ASSERT_NO_FATAL_FAILURE(dialAndServe());
  std::weak_ptr<rabbitmq::ClientConnection> firstClient = conn_->Client();
  ASSERT_TRUE(WaitFor([&] { return broker_.Has("closed 1"); }, 20s, 5ms));
  SocketPair mine(first_);
  ASSERT_EQ(mine.At(), first_) << "the number was not free between the end and the re-dial";
  ASSERT_FALSE(broker_.Has("dial 2"));

  ASSERT_TRUE(WaitFor([&] { return firstClient.expired(); }, 10s)) << "the ended connection was kept";
  ASSERT_TRUE(WaitFor([&] { return broker_.Has("ack 0"); }, 20s)) << "the second connection did not serve";
  EXPECT_TRUE(mine.Usable()) << "the teardown of the ended connection shut down the test's socket";
  EXPECT_FALSE(broker_.Has("closed 2"));
}

// The same without the watcher, at the level of one client connection: the
// orderly close and the destruction of a connection that the library has
// given up on leave the socket that now has its number alone.
TEST_F(LinkSilentPeer, CloseAndDestructionAfterTheLibraryGaveUpLeaveOtherSocketsAlone) {
  std::shared_ptr<rabbitmq::ClientConnection> client;
  const int first = lowestNewSocket([&] {
    auto [opened, err] = rabbitmq::ClientConnection::Open(broker_.Url());
    ASSERT_FALSE(err) << err.Text();
    client = opened;
  });
  ASSERT_TRUE(client);
  auto [channel, chErr] = client->OpenChannel();
  ASSERT_FALSE(chErr) << chErr.Text();
  auto [stream, subErr] = channel->Consume("served", "consumer-served", false, true, false, false, {});
  ASSERT_FALSE(subErr) << subErr.Text();

  ASSERT_TRUE(WaitFor([&] { return client->IsClosed(); }, 20s)) << "the client did not give up on the silent peer";
  ASSERT_TRUE(WaitFor([&] { return broker_.Has("closed 1"); }, 5s)) << "the peer did not see the end";
  SocketPair mine(first);
  ASSERT_EQ(mine.At(), first);
  EXPECT_TRUE(client->Close()) << "an ended connection has nothing to close";
  channel.reset();
  client.reset();
  EXPECT_TRUE(mine.Usable()) << "the ended connection shut down the test's socket";
}

}  // namespace
