#pragma once

// The agent's self-recovering hold on the broker: a Connection and the
// Channels on it. Behind each runs a watcher thread that, when the broker
// connection or channel ends other than by the program's own close, builds a
// replacement every `delay` until one stands and puts it in place; users keep
// their Connection or Channel and work on the replacement from then on.
// Recovery logs nothing. The connection watcher also applies the heartbeat
// rule to a send stuck on the current client connection
// (ClientConnection::EndIfStuck), so that a broker that stops reading ends
// it as a silent one does.
//
// Every operation here is thread-safe. Threads are owned by the objects:
// destroying a Connection or Channel stops and joins its threads (production
// never does; tests do).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/handoff.h"
#include "rabbitmq/client.h"

namespace rabbitmq {

// Every wait of the link: before each re-dial, before each re-open of a
// channel and before each renewed subscription. 5 s; tests may store a
// shorter value before they start the link.
inline std::atomic<std::chrono::milliseconds> delay{std::chrono::seconds(5)};

// A request handler: the request body as text (every byte as it came) in,
// the reply text and an error out. The link sends the reply text and neither
// sends nor logs the error.
using Handler = std::function<std::pair<std::string, common::Error>(const std::string& body)>;

// The hand-off of a subscription's deliveries: capacity 0, never closed.
using Deliveries = common::Handoff<Delivery>;

class Channel;

// The one broker connection of the process: holds the current client
// connection, replaced by the connection watcher after an abnormal end.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Use Dial.
  Connection(std::string url, std::shared_ptr<ClientConnection> client);
  // Stops and joins the watcher and ends the current client connection.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens a client channel on the current client connection and returns a
  // Channel whose watcher runs, or the client's error unchanged (the
  // not-open error while the connection recovers). When the watcher's thread
  // cannot be started, the client channel is closed again and the error is
  // "starting a thread: <the system's text>". Logs nothing.
  std::pair<std::shared_ptr<rabbitmq::Channel>, common::Error> Channel();

  // Serves `queue` with `action` (absent: every request is answered "unknown
  // request"): declares the durable classic queue, sets prefetch 1 (through
  // Channel::Qos, so that every replacement channel has it too),
  // subscribes exclusively with the tag "consumer-<queue>", starts the
  // request loop and logs "Open queue: <queue>". After a good set-up it
  // never returns: call it in a thread of its own. A failed set-up logs one
  // line and returns.
  void Serve(const std::string& queue, Handler action);
  // The same, but returns once `stop` is requested after the set-up; the
  // request loop, the Channel and its threads are then stopped and joined.
  void Serve(const std::string& queue, Handler action, std::stop_token stop);

  // The shutdown's orderly close of the current client connection: waits
  // for the broker's confirmation or the failure, at most closeWait, after
  // which the client connection ends at once (ClientConnection::Close).
  // Afterwards nothing is recovered: the connection watcher ends, and every
  // Channel's watcher closes its Channel and ends.
  common::Error CloseClient();

  // The current client connection.
  std::shared_ptr<ClientConnection> Client() const;

 private:
  friend std::pair<std::shared_ptr<Connection>, common::Error> Dial(const std::string& url);
  common::Error startWatcher();
  void watch(std::stop_token stop);

  const std::string url_;
  mutable std::mutex mutex_;  // guards client_ and clientClosed_
  std::shared_ptr<ClientConnection> client_;
  bool clientClosed_ = false;
  std::jthread watcher_;
};

// Dials `url` (see ClientConnection::Open) and starts the connection watcher.
// On failure: no Connection and the client's error, or "starting a thread:
// <the system's text>" when a thread of the connection cannot be started.
// Logs nothing. The calling thread decodes the broker's server properties
// and needs the stack for that (decoding_stack.h): the main thread has it.
std::pair<std::shared_ptr<Connection>, common::Error> Dial(const std::string& url);

// One broker channel that recovers by itself. Once closed by the program it
// stays closed and is never given a replacement.
class Channel {
 public:
  // Use Connection::Channel.
  Channel(std::shared_ptr<Connection> connection, std::shared_ptr<ClientChannel> client);
  // Stops and joins the watcher and the resubscribe loops; a client channel
  // still open is closed.
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Sets `closed` to 1 and closes the current client channel. On a Channel
  // already closed: the not-open error, without broker traffic.
  common::Error Close();

  // True once Close has been called.
  bool IsClosed() const;

  // Sets the quality of service on the current client channel and keeps it
  // for the Channel: every resubscribe loop sets it again on the client
  // channel it subscribes on, a replacement included, before it subscribes.
  // A replacement would otherwise have no prefetch limit, and the broker
  // would hand the whole backlog of a queue over at once. Returns the
  // client's error unchanged (the setting is kept all the same).
  common::Error Qos(int prefetchCount, int prefetchSize, bool global);

  // Starts a resubscribe loop and returns its deliveries at once. The loop
  // sets the kept quality of service (Qos) and subscribes on the current
  // client channel, hands each delivery over in arrival order, and tries
  // again `delay` after each failure of either or end of the stream,
  // silently, until the Channel is closed. The only error is a loop that
  // cannot be started (the system's text, such as "Resource temporarily
  // unavailable"); nothing is subscribed then.
  std::pair<std::shared_ptr<Deliveries>, common::Error> Consume(const std::string& queue,
                                                                const std::string& consumer,
                                                                bool autoAck, bool exclusive,
                                                                bool noLocal, bool noWait,
                                                                const Table& args);

  // Whether the broker reports at least one consumer of the queue. A queue
  // that cannot be inspected counts as none and is logged as
  // "Failed to inspect queue '<name>': <error>".
  bool HasConsumer(const std::string& queueName);

  // The current client channel.
  std::shared_ptr<ClientChannel> Client() const;

  // 0 until the first Close, then 1 for good. Atomic loads and stores only.
  std::atomic<std::int32_t> closed{0};

 private:
  friend class Connection;
  struct QualityOfService {
    int prefetchCount = 0;
    int prefetchSize = 0;
    bool global = false;
  };
  common::Error startWatcher();
  void watch(std::stop_token stop);
  void resubscribe(std::stop_token stop, std::string queue, std::string consumer, bool autoAck,
                   bool exclusive, bool noLocal, bool noWait, Table args,
                   std::shared_ptr<Deliveries> deliveries);

  const std::shared_ptr<Connection> connection_;
  mutable std::mutex mutex_;  // guards client_, qos_, loops_; orders replacement against Close
  std::shared_ptr<ClientChannel> client_;
  std::optional<QualityOfService> qos_;
  std::vector<std::jthread> loops_;
  std::jthread watcher_;
};

// Declares `queue` on `channel` as Connection::Serve serves it: durable,
// not exclusive, not auto-deleted, a classic queue. Gives the broker's
// answer or the client's error (the broker then ends the channel).
std::pair<QueueInfo, common::Error> DeclareServedQueue(ClientChannel& channel, const std::string& queue);

// Declares `queue` again as Connection::Serve declares it, on a bare client
// channel of the current client connection that is closed again at once:
// for a queue whose serving task lives on (its Channel and resubscribe loop
// follow every recovery by themselves) while the broker reports no consumer
// on it. A queue that exists is left as it is; one that has gone from the
// broker is made again, and the task's next subscription takes it up. A
// failure is logged with the line that Serve's set-up logs for it, "Failed
// to open a channel: <error>" (the not-open error while the connection
// recovers) or "Failed to declare a queue: <error>", so that a broker that
// cannot be reached, or refuses the queue, shows in the log as long as it
// lasts; a declaration that succeeds logs nothing. Blocks for the round
// trips of one channel open, declare and close. Thread-safe.
void RedeclareServedQueue(Connection& conn, const std::string& queue);

// Waits `delay`, or until `stop` is requested (false then).
bool SleepDelay(std::stop_token stop);

// The queue probe: opens a Channel on `conn`, asks Channel::HasConsumer
// about `queueName`, closes the Channel (its result dropped) and gives the
// answer. False when no Channel opens (nothing logged) and when the queue
// cannot be inspected (logged by Channel::HasConsumer). Costs one channel
// open and close on the broker and blocks for their round trips.
// Thread-safe: each call uses a Channel of its own.
bool QueueHasConsumer(Connection& conn, const std::string& queueName);

}  // namespace rabbitmq
