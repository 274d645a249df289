#pragma once

// The AMQP 0-9-1 client under the self-recovering Connection and Channel:
// one broker connection (ClientConnection) and the channels on it
// (ClientChannel), built on rabbitmq-c.
//
// rabbitmq-c's connection state may be used by one thread at a time, so each
// ClientConnection runs one I/O thread that owns it and does all reading.
// Every public operation here is thread-safe: it hands the work to that
// thread and blocks until the result is known (for synchronous AMQP methods,
// until the broker's reply or the end of the channel or connection). The one
// exception is PublishThenAck, which sends from the caller's thread under the
// state lock while the I/O thread sleeps, to spare the request loop two
// thread hops per request. A client connection or channel that has ended
// stays ended; every operation on it then fails with NotOpenError().
//
// The I/O thread's work captures the connection's engine by plain pointer;
// engine.h says why that is safe and what it forbids.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>

#include "common/error.h"
#include "common/handoff.h"

namespace rabbitmq {

// An AMQP field table, for the arguments of declare and consume.
using FieldValue = std::variant<bool, std::int32_t, std::int64_t, std::string>;
using Table = std::map<std::string, FieldValue>;

// The client's error texts.
// "Exception (%d) Reason: %q": an error the broker sent (channel or
// connection close) or one of the client's own protocol errors.
common::Error AmqpError(int code, const std::string& reason);
// Code 504, "channel/connection is not open".
common::Error NotOpenError();
// Code 504, "channel id space exhausted".
common::Error ChannelIdSpaceExhaustedError();

// What a close listener learns when its connection or channel ends.
struct CloseNotice {
  // True when the end was abnormal (broker close, protocol or transport
  // error); `reason` then holds the error. False for a close the program
  // asked for.
  bool abnormal = false;
  common::Error reason;
};

// One close listener. Notified once, when its connection or channel ends; a
// listener registered after the end is notified at once with the same notice.
class CloseListener {
 public:
  // Blocks until the notice comes; nullopt when `stop` was requested first.
  std::optional<CloseNotice> Wait(std::stop_token stop);
  // The same, waiting at most `limit`: nullopt also when it has passed.
  std::optional<CloseNotice> WaitFor(std::stop_token stop, std::chrono::milliseconds limit);

  // Used by the client: the first notice counts.
  void Notify(const CloseNotice& notice);

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<CloseNotice> notice_;
};

// The acknowledgement handle of one delivery: bound to the client channel
// that delivered it, never to a later one that reuses its number.
class Acknowledger {
 public:
  virtual ~Acknowledger() = default;
  // basic.ack; NotOpenError() without broker traffic when the delivering
  // channel has ended.
  virtual common::Error Ack(std::uint64_t deliveryTag, bool multiple) = 0;
};

// One message received through a subscription.
struct Delivery {
  std::string Body;  // the bytes as they came
  // The body size that the broker announced.
  std::uint64_t BodySize = 0;
  // The body was more than this process could hold: its bytes were passed
  // over as they came, and Body is empty. The delivery itself is whole and
  // can be answered and acknowledged like any other.
  bool TooLarge = false;
  std::string ContentType;
  std::string CorrelationId;
  std::string ReplyTo;
  std::string MessageId;
  std::string ConsumerTag;
  std::string Exchange;
  std::string RoutingKey;
  std::uint64_t DeliveryTag = 0;
  bool Redelivered = false;
  // Absent for a delivery that cannot be acknowledged.
  std::shared_ptr<Acknowledger> Acker;

  // Acknowledges on the delivering channel.
  common::Error Ack(bool multiple) const;
};

// The largest body that a delivery may bring for the client to try to hold
// it; a larger one arrives TooLarge without the try. No limit but the
// memory itself, unless a test sets one.
inline std::atomic<std::uint64_t> maxBodySize{std::numeric_limits<std::uint64_t>::max()};

// The stream of one subscription: deliveries in arrival order, ending when the
// channel ends or the broker cancels the subscription. Deliveries not yet
// taken when the channel ends are dropped (the broker requeues them). Those
// not yet taken when the broker cancels the subscription on a channel that
// lives on are still handed out, and the stream ends after the last of them:
// the broker requeues nothing then, and a delivery dropped would stay
// unacknowledged on the channel for as long as it lives.
class Subscription {
 public:
  // The next delivery; nullopt once the stream has ended or `stop` was
  // requested.
  std::optional<Delivery> Next(std::stop_token stop);

  // Lets the client skip a hop between threads: while the reader of this
  // stream waits in Next with nothing queued (so order is kept) and a
  // receiver already waits on `handoff`, a new delivery goes straight to that
  // receiver, as the reader would have handed it over at once. For a reader
  // that hands every delivery over to `handoff` and does nothing else with it.
  void ForwardTo(std::shared_ptr<common::Handoff<Delivery>> handoff);

  // Used by the client: End when the channel ends, Cancel when the broker
  // cancels the subscription.
  void Push(Delivery delivery);
  void End();
  void Cancel();

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Delivery> queue_;
  bool ended_ = false;
  int readers_ = 0;  // threads waiting in Next
  std::shared_ptr<common::Handoff<Delivery>> forward_;
};

// The properties of a published message that the link sets; every other
// property stays unset.
struct Publishing {
  std::string ContentType;
  std::string CorrelationId;
  std::string Body;
};

struct QueueInfo {
  std::string Name;
  std::uint32_t Messages = 0;
  std::int32_t Consumers = 0;
};

class ClientChannel;
struct ConnectionCore;

// How long ClientConnection::Close waits for the broker's confirmation: 3 s.
// Tests may store another value.
inline std::atomic<std::chrono::milliseconds> closeWait{std::chrono::seconds(3)};

// One broker connection and its I/O thread. Destroying it ends the connection
// at once (without the close handshake) and joins the I/O thread.
class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
 public:
  // Connects and logs in: schemes "amqp" (port 5672) and "amqps" (5671, TLS
  // with peer and host-name verification against the system's certificate
  // authorities), user and password "guest" when the URI names none, the
  // virtual host "/" when the path is empty or "/", heartbeat 10 s, 30 s
  // for connecting and for each handshake. Error texts never hold the
  // credentials.
  static std::pair<std::shared_ptr<ClientConnection>, common::Error> Open(const std::string& url);

  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Opens a channel on the lowest free number.
  std::pair<std::shared_ptr<ClientChannel>, common::Error> OpenChannel();

  // A listener for the end of this connection.
  std::shared_ptr<CloseListener> NotifyClose();

  // The orderly close: connection.close, then waits for the broker's
  // close-ok or the failure. Every close listener of the connection and of
  // its channels is then notified without a reason. Without the broker's
  // answer within closeWait, the connection ends at once, as on
  // destruction, and the error is the client's timeout.
  common::Error Close();

  // The heartbeat rule for a send the broker does not take: when a call on
  // the socket, by the I/O thread or by PublishThenAck, has waited for longer
  // than two heartbeat intervals, the connection ends as when a heartbeat is
  // missed. Rabbitmq-c's sends wait without a deadline, holding the
  // connection's state, so the I/O thread cannot apply the rule then: another
  // thread must ask (the connection watcher does, every second).
  void EndIfStuck();

  // True once the connection has ended, by whatever cause.
  bool IsClosed() const;

  // Used by the internals.
  explicit ClientConnection(std::unique_ptr<ConnectionCore> core);
  ConnectionCore& Core() { return *core_; }

 private:
  std::unique_ptr<ConnectionCore> core_;
};

struct ChannelShared;

// One channel on a ClientConnection. It does not keep the connection alive:
// once the connection is gone, every operation gives NotOpenError().
class ClientChannel {
 public:
  ClientChannel(std::weak_ptr<ClientConnection> connection, std::uint16_t number,
                std::shared_ptr<ChannelShared> shared);
  // A channel still open is closed without waiting for the broker.
  ~ClientChannel();
  ClientChannel(const ClientChannel&) = delete;
  ClientChannel& operator=(const ClientChannel&) = delete;

  std::uint16_t Number() const { return number_; }

  std::shared_ptr<CloseListener> NotifyClose();

  // queue.declare. With `passive` the broker only reports on an existing
  // queue (the other flags and `args` are not sent).
  std::pair<QueueInfo, common::Error> QueueDeclare(const std::string& name, bool passive, bool durable,
                                                   bool exclusive, bool autoDelete, bool noWait,
                                                   const Table& args);
  std::pair<QueueInfo, common::Error> QueueDeclarePassive(const std::string& name) {
    return QueueDeclare(name, true, false, false, false, false, {});
  }
  common::Error Qos(int prefetchCount, int prefetchSize, bool global);
  // basic.consume; the subscription's stream, or the error (for instance the
  // broker's refusal, which ends the channel).
  std::pair<std::shared_ptr<Subscription>, common::Error> Consume(const std::string& queue,
                                                                  const std::string& consumer,
                                                                  bool autoAck, bool exclusive,
                                                                  bool noLocal, bool noWait,
                                                                  const Table& args);
  // basic.publish: an empty error once the message is written to the broker.
  common::Error Publish(const std::string& exchange, const std::string& key, bool mandatory,
                        bool immediate, const Publishing& msg);
  // Publish, then acknowledge `delivery` (single, on the channel that
  // delivered it; the result is dropped). When that channel is on this
  // connection, both are sent from the calling thread under the connection's
  // state lock, without a hop to the I/O thread, so the broker sees the
  // acknowledgement right behind the reply; otherwise each goes through its
  // own connection's I/O thread. Returns the publish's result.
  common::Error PublishThenAck(const std::string& exchange, const std::string& key, bool mandatory,
                               bool immediate, const Publishing& msg, const Delivery& delivery);
  common::Error Ack(std::uint64_t deliveryTag, bool multiple);
  // channel.close, then waits for close-ok; NotOpenError() when the channel
  // has already ended.
  common::Error Close();
  bool IsClosed() const;

 private:
  std::weak_ptr<ClientConnection> connection_;
  std::uint16_t number_;
  std::shared_ptr<ChannelShared> shared_;
};

}  // namespace rabbitmq
