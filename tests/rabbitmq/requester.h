#pragma once

// A plain rabbitmq-c client for the tests: the requester and the broker-side
// checks, independent of the link under test. Not thread-safe; one per thread.

#include <amqp.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace testbroker {

// The broker of the tests, and a URI for a virtual host on it.
std::string Url(const std::string& vhost = "/");
// A name unique in this test run.
std::string UniqueName(const std::string& stem);

// Waits up to a minute until the broker on 127.0.0.1:port accepts
// connections: other test programs may stop and start it.
void AwaitBroker(int port = 5672);

// Runs rabbitmqctl with the arguments (shell-quoted here); its exit status.
int Rabbitmqctl(const std::string& args);

// A virtual host of its own, with guest's rights, deleted with the object.
class ScopedVhost {
 public:
  explicit ScopedVhost(const std::string& stem);
  ~ScopedVhost();
  const std::string& Name() const { return name_; }
  std::string Url() const { return testbroker::Url(name_); }

 private:
  std::string name_;
};

struct Reply {
  std::string Body;
  amqp_flags_t Flags = 0;  // which properties were set
  std::string ContentType;
  std::string CorrelationId;
  bool Persistent = false;
};

// A requester as guest on the virtual host `vhost` of the broker at
// 127.0.0.1:port (the shared one unless a test runs a node of its own).
// Throws std::runtime_error when it cannot connect.
class Requester {
 public:
  explicit Requester(const std::string& vhost = "/", int port = 5672);
  ~Requester();
  Requester(const Requester&) = delete;
  Requester& operator=(const Requester&) = delete;

  // The server-named queue that receives the replies.
  const std::string& ReplyQueue() const { return replyQueue_; }

  // Publishes a request on the default exchange to `queue`; empty
  // `replyTo`/`correlationId` are left unset.
  void Publish(const std::string& queue, const std::string& body, const std::string& replyTo,
               const std::string& correlationId);
  // Publishes with reply-to = ReplyQueue().
  void Request(const std::string& queue, const std::string& body, const std::string& correlationId) {
    Publish(queue, body, replyQueue_, correlationId);
  }
  // The next reply, or nullopt after `timeout`.
  std::optional<Reply> NextReply(std::chrono::milliseconds timeout);
  // The reply with this correlation id, passing over any other (a late
  // second answer to an earlier request); nullopt after `timeout`. Throws
  // std::runtime_error when the connection is lost.
  std::optional<Reply> ReplyFor(const std::string& correlationId, std::chrono::milliseconds timeout);

  // Passive declare on a fresh channel: the consumer count, or -1 when the
  // queue does not exist.
  int ConsumerCount(const std::string& queue);
  // Message count in the queue (-1 when it does not exist).
  int MessageCount(const std::string& queue);
  // Declares a queue with the given durability (classic, no arguments).
  void Declare(const std::string& queue, bool durable);
  void Delete(const std::string& queue);
  // The local TCP port of this requester's connection, as the broker lists
  // it in the connection's name ("127.0.0.1:PORT -> 127.0.0.1:5672").
  int LocalPort() const;

 private:
  int passive(const std::string& queue, bool consumers);
  std::optional<Reply> next(std::chrono::milliseconds timeout, bool throwWhenLost);
  amqp_connection_state_t conn_ = nullptr;
  std::string replyQueue_;
  amqp_channel_t nextChannel_ = 2;
};

}  // namespace testbroker
