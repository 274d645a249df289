#pragma once

// The engine under ClientConnection and ClientChannel: the rabbitmq-c state
// of one broker connection and the I/O thread that owns it. Internal to the
// rabbitmq module; client.h is the front.
//
// Callers hand the I/O thread closures (ConnectionCore::post) and wait on a
// Pending for the result. The closures, and the reply callbacks of the
// methods waiting for the broker (Rpc), capture the ConnectionCore by raw
// pointer or reference. That is safe because the core joins its I/O thread
// before it is destroyed (~ConnectionCore), and a closure posted after the
// loop has ended runs at once in the caller with alive == false, never
// touching the state. So no closure may hold a strong reference to the
// ClientConnection: the last one dropped on the I/O thread would make the
// thread join itself. A caller that works on the state from its own thread
// (PublishThenAck) holds a strong reference for that time instead.

#include <amqp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "rabbitmq/client.h"

namespace rabbitmq {

using Clock = std::chrono::steady_clock;

constexpr int heartbeatSeconds = 10;
// For connecting and for each handshake.
constexpr int handshakeSeconds = 30;

std::string text(amqp_bytes_t bytes);
// Points into `s`, which must outlive the use.
amqp_bytes_t bytesOf(const std::string& s);
// The error of a failed rabbitmq-c call that is not a broker exception.
common::Error statusError(int status);
// The error of a synchronous rabbitmq-c call's reply.
common::Error rpcError(const amqp_rpc_reply_t& reply);

// The result of one operation, set by the I/O thread, awaited by the caller.
template <class T>
class Pending {
 public:
  void Set(T value, common::Error err) {
    std::lock_guard lock(mutex_);
    if (done_) {
      return;
    }
    value_ = std::move(value);
    err_ = std::move(err);
    done_ = true;
    changed_.notify_all();
  }
  void Fail(common::Error err) { Set(T{}, std::move(err)); }
  std::pair<T, common::Error> Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_; });
    return {value_, err_};
  }
  // The same, waiting at most `limit`; nullopt when it has passed first.
  std::optional<std::pair<T, common::Error>> WaitFor(Clock::duration limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return done_; })) {
      return std::nullopt;
    }
    return std::pair<T, common::Error>{value_, err_};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  T value_{};
  common::Error err_;
};

struct Unit {};

// The end state shared by a connection or channel and its listeners: the
// first End counts, and a listener that comes later hears of it at once.
// Thread-safe.
class Ending {
 public:
  std::shared_ptr<CloseListener> Listen();
  void End(const CloseNotice& notice);
  bool Ended() const;

 private:
  mutable std::mutex mutex_;
  std::optional<CloseNotice> notice_;
  std::vector<std::shared_ptr<CloseListener>> listeners_;
};

struct ChannelShared {
  Ending ending;
};

// A synchronous method waiting for its reply.
struct Rpc {
  std::vector<amqp_method_number_t> expected;
  std::function<void(amqp_method_number_t id, void* decoded)> onReply;
  std::function<void(const common::Error&)> onError;
};

// One open channel as the I/O thread sees it.
struct ChannelState {
  std::shared_ptr<ChannelShared> shared;
  std::deque<Rpc> rpcs;
  std::map<std::string, std::shared_ptr<Subscription>> consumers;
  bool closing = false;
  // The delivery being put together from its method, header and body frames.
  bool assembling = false;
  bool discard = false;  // a basic.return's content
  Delivery partial;
  std::uint64_t bodySize = 0;
};

struct ConnectionCore {
  using Op = std::function<void(bool alive)>;

  // Why the socket was shut down under a thread that may be stuck on it.
  enum class Cut { None, DeadPeer, Closed };

  amqp_connection_state_t state = nullptr;
  int wakeFd = -1;
  int channelMax = 0;
  // A descriptor of the connection's socket of the core's own, a duplicate
  // of rabbitmq-c's, for shutting the socket down (cutSocket, finish). Not
  // rabbitmq-c's own descriptor: the library closes that one itself when it
  // gives up on a silent peer (a missed heartbeat), inside a call on the
  // I/O thread, and from that moment its number may be reused by any other
  // socket of the process (the re-dial, a cloud call, the log's), which a
  // shutdown by number would then break under its owner.
  //
  // Who may use it, until when: made in ClientConnection::Open before the
  // I/O thread starts, never changed, and closed only by ~ConnectionCore
  // after the I/O thread has been joined. It is used by the I/O thread, by
  // threads that hold the ClientConnection for the time of the call (the
  // connection watcher's EndIfStuck, ClientConnection::Close, and
  // PublishThenAck, whose failed send ends the connection through finish),
  // and by ~ConnectionCore itself, so no use can come after the close.
  // Only shutdown() is called on it: reads and writes stay rabbitmq-c's.
  int cutFd = -1;
  std::weak_ptr<ClientConnection> self;

  // rabbitmq-c's state is used by one thread at a time. The I/O thread holds
  // this lock except while it sleeps in poll(); in that time a caller may
  // take it to send without waking the thread (PublishThenAck does). Guards
  // `state` and every field marked "I/O thread" below.
  std::mutex stateMutex;

  // rabbitmq-c waits without a deadline until the socket takes what it
  // sends, so a peer that stops reading would hold the sending thread, and
  // the state lock with it, for good: the I/O thread could then neither read
  // nor apply the heartbeat rule. The holder of the lock notes here when it
  // entered a call that may so wait (the epoch when it is in none), and a
  // thread that needs neither the lock nor the socket (the connection
  // watcher) shuts the socket down once that wait has lasted longer than the
  // heartbeat rule allows (cutIfStuck): the call then fails at once and the
  // connection ends as it does on a transport error.
  std::atomic<Clock::time_point> socketCallSince{Clock::time_point{}};
  std::atomic<Cut> cut{Cut::None};
  std::mutex opsMutex;  // guards ops, loopEnded
  std::deque<Op> ops;
  bool loopEnded = false;
  Ending ending;

  // I/O thread, or a holder of stateMutex.
  std::map<std::uint16_t, ChannelState> channels;
  bool finished = false;
  bool closing = false;
  std::shared_ptr<Pending<Unit>> closeWaiter;
  Clock::time_point lastReceived = Clock::now();
  Clock::time_point lastHeartbeat = Clock::now();

  std::jthread io;  // last

  // Stops and joins the I/O thread, then frees the state, the socket, its
  // duplicate and the wake-up eventfd.
  ~ConnectionCore();

  void wake();

  // Hands `op` to the I/O thread. When the loop has already ended, the op
  // runs at once with alive == false.
  void post(Op op);

  // The I/O thread's loop.
  void run(std::stop_token stop);

  // Any thread, while the state is not freed: when the holder of the state
  // lock has waited on the socket for longer than a silent peer is given,
  // shuts the socket down so that the connection ends as a dead peer.
  void cutIfStuck();
  // Any thread, while the state is not freed: shuts the socket down; the
  // connection ends as `why` says once its thread sees the failure.
  void cutSocket(Cut why);

  // The rest runs on the I/O thread or under stateMutex.
  // Runs `call`, a rabbitmq-c call that may wait for the socket, noting the
  // time for cutIfStuck; gives its status.
  template <class Call>
  int onSocket(Call call) {
    socketCallSince.store(Clock::now());
    int status = call();
    socketCallSince.store(Clock::time_point{});
    return status;
  }
  void runOps();
  void drain();
  void keepAlive();
  void transportFailure(int status);
  // The error of a failed call on the socket: the cause when the socket was
  // cut under it, else the status's.
  common::Error failure(int status);
  // Ends the connection: every channel first, then the connection's own
  // listeners. Listeners hear of the end before waiting operations fail.
  void finish(const CloseNotice& notice, const common::Error& opError);
  void endChannel(ChannelState& ch, const CloseNotice& notice, const common::Error& opError);
  // Sends a method; a failed send breaks the connection.
  bool send(std::uint16_t channel, amqp_method_number_t id, void* method);
  // The open channel with this number and shared state, or null.
  ChannelState* openChannel(std::uint16_t number, const std::shared_ptr<ChannelShared>& shared);
  // Queues `rpc` on the channel and sends the request.
  void call(std::uint16_t number, ChannelState& ch, amqp_method_number_t id, void* method, Rpc rpc);
  void handleFrame(const amqp_frame_t& frame);
  void completeDelivery(ChannelState& ch);
  void handleMethod(std::uint16_t number, ChannelState& ch, const amqp_method_t& m);
  std::shared_ptr<Acknowledger> makeAcker(std::uint16_t number, std::shared_ptr<ChannelShared> shared);
};

// The acknowledgement handle of a delivery: the connection by weak reference,
// so that a delivery kept somewhere never keeps an ended connection alive.
class ChannelAcker : public Acknowledger {
 public:
  ChannelAcker(std::weak_ptr<ClientConnection> conn, std::uint16_t number,
               std::shared_ptr<ChannelShared> shared)
      : conn_(std::move(conn)), number_(number), shared_(std::move(shared)) {}

  // Sends the acknowledgement from the I/O thread of `core`; NotOpenError()
  // when the delivering channel has ended.
  static common::Error ackNow(ConnectionCore& core, std::uint16_t number,
                              const std::shared_ptr<ChannelShared>& shared, std::uint64_t deliveryTag,
                              bool multiple);

  bool SameConnection(const ClientConnection* conn) const { return conn_.lock().get() == conn; }
  std::uint16_t Number() const { return number_; }
  const std::shared_ptr<ChannelShared>& Shared() const { return shared_; }

  common::Error Ack(std::uint64_t deliveryTag, bool multiple) override;

 private:
  std::weak_ptr<ClientConnection> conn_;
  std::uint16_t number_;
  std::shared_ptr<ChannelShared> shared_;
};

}  // namespace rabbitmq
