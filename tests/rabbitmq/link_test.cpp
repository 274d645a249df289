// The message queue link against the real broker on loopback. The requester
// is a plain rabbitmq-c client (requester.h), not the code under test.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <sstream>
#include <thread>

#include "common/process.h"
#include "common/thread.h"
#include "rabbitmq/connection.h"
#include "requester.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

using rabbitmq::Connection;
using testbroker::Requester;
using testbroker::ScopedVhost;
using testbroker::UniqueName;
using testsupport::LogCapture;
using testsupport::WaitFor;

std::shared_ptr<Connection> dial(const std::string& url = testbroker::Url()) {
  testbroker::AwaitBroker();
  auto [conn, err] = rabbitmq::Dial(url);
  EXPECT_FALSE(err) << err.Text();
  if (!conn) throw std::runtime_error("no broker connection");
  return conn;
}

// Handler that records what it was given.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> bodies;
  rabbitmq::Handler handler(std::string reply, std::string errText = "") {
    return [this, reply, errText](const std::string& body) {
      std::lock_guard lock(mutex);
      bodies.push_back(body);
      return std::pair{reply, errText.empty() ? common::Error() : common::Error(errText)};
    };
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mutex);
    return bodies;
  }
};

// Runs Connection::Serve in a thread of its own, stopped with the object.
class Serving {
 public:
  Serving(std::shared_ptr<Connection> conn, std::string queue, rabbitmq::Handler action)
      : conn_(std::move(conn)), thread_([this, queue, action](std::stop_token stop) {
          conn_->Serve(queue, action, stop);
          returned_ = true;
        }) {}
  bool Returned() const { return returned_; }
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<Connection> conn_;
  std::atomic<bool> returned_{false};
  std::jthread thread_;
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override { rabbitmq::delay.store(200ms); }
  void TearDown() override { rabbitmq::delay.store(5s); }
};


// The logged messages without their date prefix and final line feed.
std::vector<std::string> messages(const LogCapture& log) {
  std::vector<std::string> out;
  for (auto m : log.Messages()) {
    if (!m.empty() && m.back() == '\n') m.pop_back();
    out.push_back(m);
  }
  return out;
}

std::size_t countMessages(const LogCapture& log, const std::string& message) {
  std::size_t n = 0;
  for (const auto& m : messages(log)) n += (m == message);
  return n;
}

// ---- Envelope ----

TEST_F(LinkTest, RepliesWithTheEnvelopeAndPassesBodiesByteExact) {
  LogCapture log;
  const std::string queue = UniqueName("envelope");
  auto conn = dial();
  Recorder rec;
  Serving serving(conn, queue, rec.handler("the reply", "handler error that is neither sent nor logged"));
  Requester req;
  ASSERT_TRUE(WaitFor([&] { return req.ConsumerCount(queue) == 1; }, 15s));

  struct Case {
    std::string body;
    std::string correlationId;
  };
  const std::vector<Case> cases = {
      {"plain", "corr-1"},
      {std::string("zero\0bytes\0", 11), "corr-2"},
      {std::string("\xff\xfe invalid \xc3\x28 utf-8 \x80", 20), "corr-3"},
      {"", "corr-4"},
      {"no correlation id", ""},
  };
  for (const auto& c : cases) {
    req.Request(queue, c.body, c.correlationId);
    auto reply = req.NextReply(10s);
    ASSERT_TRUE(reply) << "no reply for " << c.correlationId;
    EXPECT_EQ(reply->Body, "the reply");
    EXPECT_EQ(reply->ContentType, "text/plain");
    EXPECT_EQ(reply->CorrelationId, c.correlationId);
    const amqp_flags_t expected =
        AMQP_BASIC_CONTENT_TYPE_FLAG | (c.correlationId.empty() ? 0 : AMQP_BASIC_CORRELATION_ID_FLAG);
    EXPECT_EQ(reply->Flags, expected) << "no other property may be set";
  }
  auto bodies = rec.Bodies();
  ASSERT_EQ(bodies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(bodies[i], cases[i].body) << "case " << i;
  }
  // Every request was acknowledged.
  EXPECT_TRUE(WaitFor([&] { return req.MessageCount(queue) == 0; }, 15s));
  EXPECT_EQ(messages(log), std::vector<std::string>{"Open queue: " + queue});
  serving.Stop();
  req.Delete(queue);
}

TEST_F(LinkTest, MissingHandlerAnswersUnknownRequest) {
  const std::string queue = UniqueName("nohandler");
  auto conn = dial();
  Serving serving(conn, queue, rabbitmq::Handler());
  Requester req;
  ASSERT_TRUE(WaitFor([&] { return req.ConsumerCount(queue) == 1; }, 15s));
  for (const char* body : {"version", "open", ""}) {
    req.Request(queue, body, "c");
    auto reply = req.NextReply(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Body, "unknown request");
  }
  EXPECT_TRUE(WaitFor([&] { return req.MessageCount(queue) == 0; }, 15s));
  serving.Stop();
  req.Delete(queue);
}

TEST_F(LinkTest, RequestWithoutReplyToIsAcknowledged) {
  LogCapture log;
  const std::string queue = UniqueName("noreplyto");
  auto conn = dial();
  Recorder rec;
  Serving serving(conn, queue, rec.handler("ignored"));
  Requester req;
  ASSERT_TRUE(WaitFor([&] { return req.ConsumerCount(queue) == 1; }, 15s));
  req.Publish(queue, "first, without reply-to", "", "c1");
  // Prefetch 1: the second is only handed over once the first is acknowledged.
  req.Request(queue, "second", "c2");
  auto reply = req.NextReply(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->CorrelationId, "c2");
  EXPECT_FALSE(req.NextReply(300ms)) << "the reply to the first went nowhere";
  EXPECT_EQ(rec.Bodies(), (std::vector<std::string>{"first, without reply-to", "second"}));
  EXPECT_TRUE(WaitFor([&] { return req.MessageCount(queue) == 0; }, 15s));
  // The empty routing key is not an error.
  EXPECT_EQ(messages(log), std::vector<std::string>{"Open queue: " + queue});
  serving.Stop();
  req.Delete(queue);
}

TEST_F(LinkTest, HandlesRequestsOneAtATimeInArrivalOrder) {
  const std::string queue = UniqueName("order");
  auto conn = dial();
  std::atomic<int> running{0};
  std::atomic<int> maxRunning{0};
  Recorder rec;
  auto inner = rec.handler("ok");
  Serving serving(conn, queue, [&](const std::string& body) {
    int now = ++running;
    maxRunning = std::max(maxRunning.load(), now);
    std::this_thread::sleep_for(5ms);
    auto r = inner(body);
    --running;
    return r;
  });
  Requester req;
  ASSERT_TRUE(WaitFor([&] { return req.ConsumerCount(queue) == 1; }, 15s));
  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    sent.push_back("r" + n);
    req.Request(queue, sent.back(), sent.back());
  }
  for (int i = 0; i < 20; ++i) {
    auto reply = req.NextReply(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->CorrelationId, sent[static_cast<std::size_t>(i)]);
  }
  EXPECT_EQ(rec.Bodies(), sent);
  EXPECT_EQ(maxRunning.load(), 1);
  serving.Stop();
  req.Delete(queue);
}

// ---- A request too large to hold ----

// Sets the largest body the link tries to hold while it lives.
class BodyLimit {
 public:
  explicit BodyLimit(std::uint64_t bytes) { rabbitmq::maxBodySize.store(bytes); }
  ~BodyLimit() { rabbitmq::maxBodySize.store(std::numeric_limits<std::uint64_t>::max()); }
};

TEST_F(LinkTest, RequestTooLargeToHoldIsLoggedAnsweredEmptyAndAcknowledgedOnTheSameConnection) {
  LogCapture log;
  const std::uint64_t limit = 1 << 20;
  BodyLimit bodyLimit(limit);
  const std::string big = UniqueName("toolarge");
  const std::string other = UniqueName("beside");
  auto conn = dial();
  Recorder bigRec;
  Recorder otherRec;
  Serving servingBig(conn, big, bigRec.handler("handled"));
  Serving servingOther(conn, other, otherRec.handler("beside"));
  Requester req;
  ASSERT_TRUE(WaitFor([&] { return req.ConsumerCount(big) == 1 && req.ConsumerCount(other) == 1; }, 15s));
  const auto client = conn->Client();

  struct Case {
    std::size_t size;
    bool held;
  };
  const std::vector<Case> cases = {
      {limit + 1, false},
      {limit, true},          // the limit itself is held, byte for byte
      {3 * limit + 12345, false},  // passed over across many frames
      {5, true},              // and the next request on the queue is whole
  };
  std::vector<std::string> held;
  std::size_t tooLarge = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = std::to_string(i);
    std::string body(cases[i].size, 'x');
    body.front() = '<';
    body.back() = '>';
    if (cases[i].held) held.push_back(body);
    req.Request(big, body, "big " + id);
    req.Request(other, "other " + id, "other " + id);
    std::map<std::string, std::string> replies;
    for (int n = 0; n < 2; ++n) {
      auto reply = req.NextReply(15s);
      ASSERT_TRUE(reply) << "case " << i;
      EXPECT_EQ(reply->ContentType, "text/plain");
      replies[reply->CorrelationId] = reply->Body;
    }
    EXPECT_EQ(replies, (std::map<std::string, std::string>{{"big " + id, cases[i].held ? "handled" : ""},
                                                           {"other " + id, "beside"}}))
        << "case " << i;
    if (!cases[i].held) {
      ++tooLarge;
      const std::string line = "Request too large to hold on queue '" + big + "': " +
                               std::to_string(cases[i].size) + " bytes";
      EXPECT_EQ(countMessages(log, line), 1u) << line;
    }
  }
  EXPECT_EQ(bigRec.Bodies(), held) << "the handler never sees a request too large to hold";
  EXPECT_TRUE(WaitFor([&] { return req.MessageCount(big) == 0; }, 15s)) << "every request was acknowledged";
  // Nothing comes again, and the connection was never lost.
  EXPECT_FALSE(req.NextReply(1500ms));
  EXPECT_EQ(conn->Client(), client);
  EXPECT_FALSE(client->IsClosed());
  EXPECT_EQ(messages(log).size(), 2 + tooLarge) << "two \"Open queue\" lines and one line for each";
  servingBig.Stop();
  servingOther.Stop();
  req.Delete(big);
  req.Delete(other);
}

// ---- Set-up failures ----

TEST_F(LinkTest, QueueThatExistsNonDurableFailsTheDeclaration) {
  LogCapture log;
  const std::string queue = UniqueName("nondurable");
  Requester req;
  req.Declare(queue, false);
  auto conn = dial();
  conn->Serve(queue, rabbitmq::Handler());  // returns after the failure
  EXPECT_EQ(messages(log),
            std::vector<std::string>{
                "Failed to declare a queue: Exception (406) Reason: \"PRECONDITION_FAILED - inequivalent arg "
                "'durable' for queue '" +
                queue + "' in vhost '/': received 'true' but current is 'false'\""});
  EXPECT_EQ(req.ConsumerCount(queue), 0);
  req.Delete(queue);
}

TEST_F(LinkTest, ConnectionDownFailsTheChannel) {
  LogCapture log;
  auto conn = dial();
  ASSERT_FALSE(conn->CloseClient());
  conn->Serve(UniqueName("down"), rabbitmq::Handler());
  EXPECT_EQ(messages(log), std::vector<std::string>{
                                "Failed to open a channel: Exception (504) Reason: \"channel/connection is not open\""});
}

// ---- Channel ----

TEST_F(LinkTest, HasConsumerReportsPresentAbsentAndMissingQueues) {
  LogCapture log;
  const std::string served = UniqueName("probe-served");
  const std::string idle = UniqueName("probe-idle");
  const std::string missing = UniqueName("probe-missing");
  auto conn = dial();
  Requester req;
  req.Declare(idle, true);
  Serving serving(conn, served, rabbitmq::Handler());
  ASSERT_TRUE(WaitFor([&] { return req.ConsumerCount(served) == 1; }, 15s));
  ASSERT_TRUE(WaitFor([&] { return countMessages(log, "Open queue: " + served) == 1; }, 15s));

  struct Case {
    std::string queue;
    bool expected;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {served, true, {}},
      {idle, false, {}},
      {missing, false,
       {"Failed to inspect queue '" + missing + "': Exception (404) Reason: \"NOT_FOUND - no queue '" + missing +
        "' in vhost '/'\""}},
  };
  for (const auto& c : cases) {
    log.Clear();
    auto [channel, err] = conn->Channel();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(channel->HasConsumer(c.queue), c.expected) << c.queue;
    channel->Close();
    EXPECT_EQ(messages(log), c.lines) << c.queue;
  }
  serving.Stop();
  req.Delete(served);
  req.Delete(idle);
}

TEST_F(LinkTest, ProbeChannelOfAMissingQueueIsNotReopened) {
  rabbitmq::delay.store(5s);  // the real delay
  auto conn = dial();
  auto [channel, err] = conn->Channel();
  ASSERT_FALSE(err);
  auto ended = channel->Client();
  EXPECT_FALSE(channel->HasConsumer(UniqueName("gone")));
  EXPECT_TRUE(ended->IsClosed());
  channel->Close();
  // The watcher wakes 5 s after the end, finds the Channel closed and ends.
  std::this_thread::sleep_for(5500ms);
  EXPECT_EQ(channel->Client(), ended);
  auto [other, err2] = conn->Channel();
  ASSERT_FALSE(err2);
  EXPECT_EQ(other->Client()->Number(), 1) << "no replacement holds a channel number";
  other->Close();
}

TEST_F(LinkTest, SecondCloseIsNotOpenWithoutBrokerTraffic) {
  auto conn = dial();
  auto [channel, err] = conn->Channel();
  ASSERT_FALSE(err);
  EXPECT_EQ(channel->closed.load(), 0);
  EXPECT_FALSE(channel->Close());
  EXPECT_TRUE(channel->IsClosed());
  EXPECT_EQ(channel->Close().Text(), "Exception (504) Reason: \"channel/connection is not open\"");
  EXPECT_EQ(channel->closed.load(), 1);
}

TEST_F(LinkTest, CloseRacingAReplacementLeavesNoReplacementOpen) {
  auto conn = dial();
  for (int i = 0; i < 40; ++i) {
    rabbitmq::delay.store(std::chrono::milliseconds(i % 4));
    auto [channel, err] = conn->Channel();
    ASSERT_FALSE(err);
    // A 404 ends the client channel abnormally: the watcher starts to replace it.
    channel->HasConsumer(UniqueName("race"));
    std::this_thread::sleep_for(std::chrono::microseconds((i * 397) % 4000));
    channel->Close();
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(channel->IsClosed());
    EXPECT_TRUE(channel->Client()->IsClosed()) << "iteration " << i;
  }
  // Every channel number is free again.
  auto [probe, err] = conn->Channel();
  ASSERT_FALSE(err);
  EXPECT_EQ(probe->Client()->Number(), 1);
}

TEST_F(LinkTest, ChannelIsReplacedAfterAnAbnormalEnd) {
  auto conn = dial();
  auto [channel, err] = conn->Channel();
  ASSERT_FALSE(err);
  auto first = channel->Client();
  EXPECT_FALSE(channel->HasConsumer(UniqueName("gone")));
  ASSERT_TRUE(WaitFor([&] { return channel->Client() != first; }, 5s));
  EXPECT_FALSE(channel->Client()->IsClosed());
  const std::string queue = UniqueName("replaced");
  Requester req;
  req.Declare(queue, true);
  EXPECT_FALSE(channel->HasConsumer(queue));
  channel->Close();
  EXPECT_TRUE(channel->Client()->IsClosed());
  req.Delete(queue);
}

// ---- Dial ----

TEST_F(LinkTest, DialErrorsNameTheHostButNeverTheCredentials) {
  struct Case {
    std::string url;
    std::string expected;  // the whole text, or a prefix when it ends with "*"
  };
  const std::vector<Case> cases = {
      {"http://user:s3cret@127.0.0.1:5672/", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"amqp://user:s3cret@127.0.0.1:1/", "dial tcp 127.0.0.1:1: connect: Connection refused"},
      {"amqp://guest:s3cret@127.0.0.1:5672/", "Exception (403) Reason: \"ACCESS_REFUSED*"},
      {"amqp://guest:guest@127.0.0.1:5672/no-such-vhost-s3cret", "Exception (530) Reason: \"NOT_ALLOWED*"},
      {"amqp://user:s3cret@127.0.0.1:99999/", "invalid AMQP URI"},
      // The broker's port speaks plain AMQP: the TLS handshake fails.
      {"amqps://user:s3cret@127.0.0.1:5672/", "dial 127.0.0.1:5672: *"},
  };
  for (const auto& c : cases) {
    auto [conn, err] = rabbitmq::Dial(c.url);
    EXPECT_EQ(conn, nullptr) << c.url;
    ASSERT_TRUE(err) << c.url;
    if (c.expected.back() == '*') {
      EXPECT_EQ(err.Text().rfind(c.expected.substr(0, c.expected.size() - 1), 0), 0u) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.expected);
    }
    if (c.url.find("no-such-vhost") == std::string::npos) {
      EXPECT_EQ(err.Text().find("s3cret"), std::string::npos) << err.Text();
    }
  }
}

TEST_F(LinkTest, DialReadsTheVirtualHostAsTheClientDoes) {
  ScopedVhost slashed("a/b");
  const std::vector<std::string> good = {
      "amqp://guest:guest@127.0.0.1:5672/",     // empty virtual host: "/"
      "amqp://guest:guest@127.0.0.1:5672",      // no path: "/"
      "amqp://127.0.0.1",                       // guest/guest by default
      "amqp://guest:guest@127.0.0.1:5672/%2F",  // "/" spelled out
      "amqp://guest:guest@127.0.0.1:5672/" + slashed.Name(),   // the rest of the path
      slashed.Url(),                                            // percent-encoded
  };
  for (const auto& url : good) {
    auto [conn, err] = rabbitmq::Dial(url);
    ASSERT_FALSE(err) << url << ": " << err.Text();
    auto [channel, chErr] = conn->Channel();
    EXPECT_FALSE(chErr) << url;
  }
}

TEST_F(LinkTest, HeartbeatIsTenSecondsAndKeepsAnIdleConnectionOpen) {
  ScopedVhost vhost("heartbeat");
  auto conn = dial(vhost.Url());
  auto client = conn->Client();
  // list_connections shows every connection of the broker: pick this
  // virtual host's, which are all this test's.
  auto [listing, err] =
      common::RunProcess({"rabbitmqctl", "-q", "--no-table-headers", "list_connections", "vhost", "timeout"}, true);
  ASSERT_FALSE(err);
  std::istringstream lines(listing.output);
  int ours = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(vhost.Name() + "\t", 0) == 0) {
      ++ours;
      EXPECT_EQ(line, vhost.Name() + "\t10");
    }
  }
  EXPECT_EQ(ours, 1) << listing.output;
  // Longer than two heartbeat periods without any traffic of the program's.
  std::this_thread::sleep_for(25s);
  EXPECT_FALSE(client->IsClosed());
  EXPECT_EQ(conn->Client(), client);
  auto [channel, chErr] = conn->Channel();
  EXPECT_FALSE(chErr) << chErr.Text();
}

// ---- Recovery ----

TEST_F(LinkTest, ServedQueueResumesAfterTheBrokerClosesTheConnection) {
  LogCapture log;
  ScopedVhost vhost("recover");
  const std::string queue = UniqueName("recover");
  auto conn = dial(vhost.Url());
  Recorder rec;
  Serving serving(conn, queue, rec.handler("pong"));
  {
    Requester req(vhost.Name());
    ASSERT_TRUE(WaitFor([&] { return req.ConsumerCount(queue) == 1; }, 15s));
    req.Request(queue, "before", "0");
    ASSERT_TRUE(req.NextReply(10s));
  }
  auto first = conn->Client();
  ASSERT_EQ(testbroker::Rabbitmqctl("close_all_connections -p " + vhost.Name() + " test"), 0);
  ASSERT_TRUE(WaitFor([&] { return first->IsClosed(); }, 15s));
  // While recovering, new channels fail with the not-open error.
  if (conn->Client() == first) {
    auto [channel, err] = conn->Channel();
    EXPECT_EQ(err.Text(), "Exception (504) Reason: \"channel/connection is not open\"");
  }
  Requester req(vhost.Name());
  for (int i = 1; i <= 5; ++i) {
    req.Request(queue, "after " + std::to_string(i), std::to_string(i));
  }
  std::set<std::string> answered;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (answered.size() < 5 && std::chrono::steady_clock::now() < deadline) {
    if (auto reply = req.NextReply(1s)) answered.insert(reply->CorrelationId);
  }
  EXPECT_EQ(answered.size(), 5u) << "every request is answered at least once";
  EXPECT_NE(conn->Client(), first);
  EXPECT_EQ(messages(log), std::vector<std::string>{"Open queue: " + queue}) << "recovery logs nothing";
  serving.Stop();
  req.Delete(queue);
}

TEST_F(LinkTest, NothingKeepsAnEndedClientConnectionAlive) {
  ScopedVhost vhost("released");
  const std::string queue = UniqueName("released");
  auto conn = dial(vhost.Url());
  Serving serving(conn, queue, [](const std::string&) { return std::pair{std::string("pong"), common::Error()}; });
  {
    Requester req(vhost.Name());
    ASSERT_TRUE(WaitFor([&] { return req.ConsumerCount(queue) == 1; }, 15s));
    req.Request(queue, "before", "1");
    ASSERT_TRUE(req.NextReply(10s));
  }
  std::weak_ptr<rabbitmq::ClientConnection> first = conn->Client();
  ASSERT_EQ(testbroker::Rabbitmqctl("close_all_connections -p " + vhost.Name() + " test"), 0);
  // Once replaced, the ended client connection is gone, and its socket,
  // buffers and I/O thread with it, although the served queue's first client
  // channel was opened on it.
  EXPECT_TRUE(WaitFor([&] { return first.expired(); }, 15s));
  Requester req(vhost.Name());
  req.Request(queue, "after", "2");
  auto reply = req.NextReply(15s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Body, "pong");
  serving.Stop();
  req.Delete(queue);
}

TEST_F(LinkTest, SubscriptionCancelledByTheBrokerIsMadeAgain) {
  LogCapture log;
  const std::string queue = UniqueName("cancelled");
  auto conn = dial();
  Serving serving(conn, queue, [](const std::string& body) { return std::pair{"re: " + body, common::Error()}; });
  Requester req;
  ASSERT_TRUE(WaitFor([&] { return req.ConsumerCount(queue) == 1; }, 15s));
  // Deleting the queue cancels the subscription; it is made again once the
  // queue is back.
  req.Delete(queue);
  std::this_thread::sleep_for(500ms);
  req.Declare(queue, true);
  ASSERT_TRUE(WaitFor([&] { return req.ConsumerCount(queue) == 1; }, 15s));
  req.Request(queue, "again", "a");
  auto reply = req.NextReply(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Body, "re: again");
  EXPECT_EQ(messages(log), std::vector<std::string>{"Open queue: " + queue});
  serving.Stop();
  req.Delete(queue);
}

TEST_F(LinkTest, RecoveryWaitsTheRealDelay) {
  rabbitmq::delay.store(5s);
  ScopedVhost vhost("realdelay");
  const std::string queue = UniqueName("realdelay");
  auto conn = dial(vhost.Url());
  Serving serving(conn, queue, [](const std::string&) { return std::pair{std::string("pong"), common::Error()}; });
  {
    Requester req(vhost.Name());
    ASSERT_TRUE(WaitFor([&] { return req.ConsumerCount(queue) == 1; }, 15s));
  }
  auto first = conn->Client();
  ASSERT_EQ(testbroker::Rabbitmqctl("close_all_connections -p " + vhost.Name() + " test"), 0);
  ASSERT_TRUE(WaitFor([&] { return first->IsClosed(); }, 15s));
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return conn->Client() != first; }, 20s));
  const auto redialled = std::chrono::steady_clock::now();
  EXPECT_GE(redialled - ended, 4500ms) << "the first attempt comes 5 s after the end, never at once";
  Requester req(vhost.Name());
  req.Request(queue, "ping", "p");
  // The channel re-opens 5 s after its end, the subscription 5 s after that.
  auto reply = req.NextReply(25s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Body, "pong");
  serving.Stop();
  req.Delete(queue);
}

TEST_F(LinkTest, ReplyOfAHandlerOutlivingItsChannelFailsAndTheRequestComesAgain) {
  LogCapture log;
  ScopedVhost vhost("midflight");
  const std::string queue = UniqueName("midflight");
  auto conn = dial(vhost.Url());
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> calls{0};
  Serving serving(conn, queue, [&](const std::string& body) {
    if (++calls == 1) {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return release; });
    }
    return std::pair{"handled " + body, common::Error()};
  });
  {
    Requester req(vhost.Name());
    ASSERT_TRUE(WaitFor([&] { return req.ConsumerCount(queue) == 1; }, 15s));
    req.Publish(queue, "slow", "", "c");
    ASSERT_TRUE(WaitFor([&] { return calls.load() == 1; }, 15s));
  }
  auto first = conn->Client();
  ASSERT_EQ(testbroker::Rabbitmqctl("close_all_connections -p " + vhost.Name() + " test"), 0);
  ASSERT_TRUE(WaitFor([&] { return first->IsClosed(); }, 15s));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  // The publish on the ended channel fails and is logged; the acknowledgement
  // fails silently; the broker hands the request over again.
  ASSERT_TRUE(WaitFor([&] { return calls.load() == 2; }, 20s));
  Requester req(vhost.Name());
  EXPECT_TRUE(WaitFor([&] { return req.MessageCount(queue) == 0; }, 15s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(calls.load(), 2) << "acknowledged on the replacement";
  EXPECT_EQ(messages(log),
            (std::vector<std::string>{
                "Open queue: " + queue,
                "Failed to publish a message: Exception (504) Reason: \"channel/connection is not open\""}));
  serving.Stop();
  req.Delete(queue);
}

// ---- Exclusive consumer ----

TEST_F(LinkTest, SecondServeRetriesSilentlyAndTakesOver) {
  LogCapture log;
  const std::string queue = UniqueName("exclusive");
  auto connA = dial();
  auto connB = dial();
  Recorder a;
  Recorder b;
  auto servingA = std::make_unique<Serving>(connA, queue, a.handler("from A"));
  Requester req;
  ASSERT_TRUE(WaitFor([&] { return req.ConsumerCount(queue) == 1; }, 15s));
  Serving servingB(connB, queue, b.handler("from B"));
  ASSERT_TRUE(WaitFor([&] { return countMessages(log, "Open queue: " + queue) == 2; }, 15s));
  // Several refusals and re-opens go by.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(servingB.Returned());
  req.Request(queue, "one", "1");
  auto reply = req.NextReply(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Body, "from A");
  servingA->Stop();
  servingA.reset();
  req.Request(queue, "two", "2");
  reply = req.NextReply(15s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Body, "from B");
  EXPECT_EQ(b.Bodies(), std::vector<std::string>{"two"});
  EXPECT_EQ(messages(log), (std::vector<std::string>{"Open queue: " + queue, "Open queue: " + queue}));
  servingB.Stop();
  req.Delete(queue);
}

// ---- Threads that cannot be started ----

bool isThreadError(const common::Error& err) {
  return err && err.Text().rfind("starting a thread: ", 0) == 0 && err.Text().size() > 19;
}

TEST_F(LinkTest, ThreadsThatCannotStartFailTheOperationNotTheProcess) {
  LogCapture log;
  auto conn = dial();
  {
    testsupport::NoNewThreads refused;
    auto [none, dialErr] = rabbitmq::Dial(testbroker::Url());
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(isThreadError(dialErr)) << dialErr.Text();

    auto [channel, channelErr] = conn->Channel();
    EXPECT_EQ(channel, nullptr);
    EXPECT_TRUE(isThreadError(channelErr)) << channelErr.Text();

    conn->Serve(UniqueName("nothread"), rabbitmq::Handler());  // returns after one line
    ASSERT_EQ(log.Messages().size(), 1u);
    EXPECT_EQ(log.Messages()[0].rfind("Failed to open a channel: starting a thread: ", 0), 0u) << log.Messages()[0];
  }
  // The channel whose watcher could not start was closed again: its number is free.
  auto [channel, err] = conn->Channel();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(channel->Client()->Number(), 1);
  {
    testsupport::NoNewThreads refused;
    auto [deliveries, consumeErr] = channel->Consume(UniqueName("nothread"), "c", false, true, false, false, {});
    EXPECT_EQ(deliveries, nullptr);
    EXPECT_TRUE(consumeErr);
    EXPECT_FALSE(consumeErr.Text().empty());
  }
  EXPECT_FALSE(channel->Close());
}

TEST_F(LinkTest, ReDialWhoseThreadCannotStartIsTriedAgain) {
  ScopedVhost vhost("nothread");
  auto conn = dial(vhost.Url());
  auto first = conn->Client();
  {
    testsupport::NoNewThreads refused;
    ASSERT_EQ(testbroker::Rabbitmqctl("close_all_connections -p " + vhost.Name() + " test"), 0);
    ASSERT_TRUE(WaitFor([&] { return first->IsClosed(); }, 15s));
    // Several re-dials reach the broker but cannot start their I/O thread.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(conn->Client(), first);
  }
  ASSERT_TRUE(WaitFor([&] { return conn->Client() != first; }, 15s));
  auto [channel, err] = conn->Channel();
  EXPECT_FALSE(err) << err.Text();
}

// ---- Shutdown ----

TEST_F(LinkTest, CloseClientEndsRecoveryAndClosesEveryChannel) {
  LogCapture log;
  auto conn = dial();
  auto [channel, err] = conn->Channel();
  ASSERT_FALSE(err);
  const std::string queue = UniqueName("shutdown");
  Serving serving(conn, queue, rabbitmq::Handler());
  Requester req;
  ASSERT_TRUE(WaitFor([&] { return req.ConsumerCount(queue) == 1; }, 15s));
  EXPECT_FALSE(conn->CloseClient());
  EXPECT_TRUE(conn->Client()->IsClosed());
  EXPECT_TRUE(WaitFor([&] { return channel->IsClosed(); }, 2s)) << "the watcher closes its Channel";
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(conn->Client()->IsClosed()) << "nothing is re-dialled";
  EXPECT_EQ(req.ConsumerCount(queue), 0);
  auto [late, lateErr] = conn->Channel();
  EXPECT_EQ(lateErr.Text(), "Exception (504) Reason: \"channel/connection is not open\"");
  serving.Stop();
  req.Delete(queue);
}

}  // namespace
