#include "rabbitmq/client.h"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "common/log.h"
#include "rabbitmq/uri.h"

namespace rabbitmq {

using common::Error;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int heartbeatSeconds = 10;
constexpr int handshakeSeconds = 30;
constexpr auto heartbeatSendEvery = std::chrono::seconds(heartbeatSeconds) / 2;
// The broker sends a heartbeat every 10 s at the latest; two missed ones
// mean the peer is gone.
constexpr auto heartbeatDeadAfter = std::chrono::seconds(heartbeatSeconds) * 2;
constexpr int pollMillis = 1000;
// The system's bundle of certificate authorities (Debian's ca-certificates).
constexpr const char* systemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

std::string text(amqp_bytes_t bytes) {
  if (bytes.len == 0 || bytes.bytes == nullptr) {
    return {};
  }
  return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

amqp_bytes_t bytesOf(const std::string& s) {
  amqp_bytes_t b;
  b.len = s.size();
  b.bytes = const_cast<char*>(s.data());
  return b;
}

// The properties of a published message: only those the message sets.
amqp_basic_properties_t propertiesOf(const Publishing& msg) {
  amqp_basic_properties_t props{};
  if (!msg.ContentType.empty()) {
    props._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
    props.content_type = bytesOf(msg.ContentType);
  }
  if (!msg.CorrelationId.empty()) {
    props._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
    props.correlation_id = bytesOf(msg.CorrelationId);
  }
  return props;
}

// The error of a failed rabbitmq-c call that is not a broker exception.
Error statusError(int status) {
  if ((status == AMQP_STATUS_SOCKET_ERROR || status == AMQP_STATUS_TCP_ERROR) && errno != 0) {
    return Error(std::strerror(errno));
  }
  return Error(amqp_error_string2(status));
}

// Keeps the encoded form of a Table alive while a method is sent.
class EncodedTable {
 public:
  // Keeps its own copy: the encoded entries point into it.
  explicit EncodedTable(Table table) : source_(std::move(table)) {
    entries_.reserve(source_.size());
    for (const auto& [key, value] : source_) {
      amqp_table_entry_t entry{};
      entry.key = bytesOf(key);
      if (const bool* b = std::get_if<bool>(&value)) {
        entry.value.kind = AMQP_FIELD_KIND_BOOLEAN;
        entry.value.value.boolean = *b ? 1 : 0;
      } else if (const std::int32_t* i = std::get_if<std::int32_t>(&value)) {
        entry.value.kind = AMQP_FIELD_KIND_I32;
        entry.value.value.i32 = *i;
      } else if (const std::int64_t* l = std::get_if<std::int64_t>(&value)) {
        entry.value.kind = AMQP_FIELD_KIND_I64;
        entry.value.value.i64 = *l;
      } else {
        entry.value.kind = AMQP_FIELD_KIND_UTF8;
        entry.value.value.bytes = bytesOf(std::get<std::string>(value));
      }
      entries_.push_back(entry);
    }
    table_.num_entries = static_cast<int>(entries_.size());
    table_.entries = entries_.empty() ? nullptr : entries_.data();
  }
  EncodedTable(const EncodedTable&) = delete;
  EncodedTable& operator=(const EncodedTable&) = delete;
  amqp_table_t get() const { return table_; }

 private:
  Table source_;
  std::vector<amqp_table_entry_t> entries_;
  amqp_table_t table_{};
};

// The result of one operation, set by the I/O thread, awaited by the caller.
template <class T>
class Pending {
 public:
  void Set(T value, Error err) {
    std::lock_guard lock(mutex_);
    if (done_) {
      return;
    }
    value_ = std::move(value);
    err_ = std::move(err);
    done_ = true;
    changed_.notify_all();
  }
  void Fail(Error err) { Set(T{}, std::move(err)); }
  std::pair<T, Error> Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_; });
    return {value_, err_};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  T value_{};
  Error err_;
};

struct Unit {};

std::string hostPort(const Endpoint& ep) {
  if (ep.host.find(':') != std::string::npos) {
    return "[" + ep.host + "]:" + std::to_string(ep.port);
  }
  return ep.host + ":" + std::to_string(ep.port);
}

// A TCP connection with the system's error texts, limited to `timeout`.
std::pair<int, Error> dialTcp(const Endpoint& ep, std::chrono::seconds timeout) {
  const std::string where = "dial tcp " + hostPort(ep) + ": ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(ep.port);
  int rc = ::getaddrinfo(ep.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    return {-1, Error(where + "lookup " + ep.host + ": " + ::gai_strerror(rc))};
  }
  const auto deadline = Clock::now() + timeout;
  Error last(where + "no address");
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error(where + "socket: " + std::strerror(errno));
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = Error(where + "connect: " + std::strerror(errno));
      ::close(fd);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    int n = left > 0 ? ::poll(&p, 1, left) : 0;
    if (n <= 0) {
      last = Error(where + "i/o timeout");
      ::close(fd);
      continue;
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
      last = Error(where + "connect: " + std::strerror(soError != 0 ? soError : errno));
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::freeaddrinfo(found);
    return {fd, Error()};
  }
  ::freeaddrinfo(found);
  return {-1, last};
}

Error rpcError(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return Error();
    case AMQP_RESPONSE_NONE:
      return Error("missing RPC reply type");
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return statusError(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
        return AmqpError(m->reply_code, text(m->reply_text));
      }
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
        return AmqpError(m->reply_code, text(m->reply_text));
      }
      return Error("unexpected server exception");
  }
  return Error("unknown RPC reply type");
}

}  // namespace

Error AmqpError(int code, const std::string& reason) {
  return Error("Exception (" + std::to_string(code) + ") Reason: " + common::Quote(reason));
}
Error NotOpenError() { return AmqpError(504, "channel/connection is not open"); }
Error ChannelIdSpaceExhaustedError() { return AmqpError(504, "channel id space exhausted"); }

// ---- CloseListener, Subscription ----

std::optional<CloseNotice> CloseListener::Wait(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait(lock, stop, [&] { return notice_.has_value(); })) {
    return std::nullopt;
  }
  return notice_;
}

void CloseListener::Notify(const CloseNotice& notice) {
  std::lock_guard lock(mutex_);
  if (!notice_) {
    notice_ = notice;
    changed_.notify_all();
  }
}

std::optional<Delivery> Subscription::Next(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  ++readers_;
  const bool woken = changed_.wait(lock, stop, [&] { return ended_ || !queue_.empty(); });
  --readers_;
  if (!woken) {
    return std::nullopt;
  }
  if (ended_) {
    return std::nullopt;
  }
  Delivery d = std::move(queue_.front());
  queue_.pop_front();
  return d;
}

void Subscription::ForwardTo(std::shared_ptr<Handoff<Delivery>> handoff) {
  std::lock_guard lock(mutex_);
  forward_ = std::move(handoff);
}

void Subscription::Push(Delivery delivery) {
  std::lock_guard lock(mutex_);
  if (!ended_ && forward_ && readers_ > 0 && queue_.empty() && forward_->TryHandToWaitingReceiver(delivery)) {
    return;
  }
  if (!ended_) {
    queue_.push_back(std::move(delivery));
    changed_.notify_all();
  }
}

void Subscription::End() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  queue_.clear();
  changed_.notify_all();
}

Error Delivery::Ack(bool multiple) const {
  if (!Acker) {
    return Error("delivery not initialized");
  }
  return Acker->Ack(DeliveryTag, multiple);
}

// ---- The end state shared by a connection or channel and its listeners ----

class Ending {
 public:
  std::shared_ptr<CloseListener> Listen() {
    auto listener = std::make_shared<CloseListener>();
    std::lock_guard lock(mutex_);
    if (notice_) {
      listener->Notify(*notice_);
    } else {
      listeners_.push_back(listener);
    }
    return listener;
  }
  void End(const CloseNotice& notice) {
    std::vector<std::shared_ptr<CloseListener>> listeners;
    {
      std::lock_guard lock(mutex_);
      if (notice_) {
        return;
      }
      notice_ = notice;
      listeners.swap(listeners_);
    }
    for (auto& l : listeners) {
      l->Notify(notice);
    }
  }
  bool Ended() const {
    std::lock_guard lock(mutex_);
    return notice_.has_value();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<CloseNotice> notice_;
  std::vector<std::shared_ptr<CloseListener>> listeners_;
};

struct ChannelShared {
  Ending ending;
};

// ---- The connection core: rabbitmq-c state and the I/O thread ----

namespace {

struct Rpc {
  std::vector<amqp_method_number_t> expected;
  std::function<void(amqp_method_number_t id, void* decoded)> onReply;
  std::function<void(const Error&)> onError;
};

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

}  // namespace

struct ConnectionCore {
  using Op = std::function<void(bool alive)>;

  amqp_connection_state_t state = nullptr;
  int wakeFd = -1;
  int channelMax = 0;
  std::weak_ptr<ClientConnection> self;

  // rabbitmq-c's state is used by one thread at a time. The I/O thread holds
  // this lock except while it sleeps in poll(); in that time a caller may
  // take it to send without waking the thread (PublishThenAck does). Guards
  // `state` and every field marked "I/O thread" below.
  std::mutex stateMutex;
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

  ~ConnectionCore() {
    if (io.joinable()) {
      io.request_stop();
      wake();
      io.join();
    }
    if (wakeFd >= 0) {
      ::close(wakeFd);
    }
    if (state != nullptr) {
      amqp_destroy_connection(state);
    }
  }

  void wake() {
    std::uint64_t one = 1;
    ssize_t n = ::write(wakeFd, &one, sizeof one);
    (void)n;
  }

  // Hands `op` to the I/O thread. When the loop has already ended, the op
  // runs at once with alive == false.
  void post(Op op) {
    {
      std::lock_guard lock(opsMutex);
      if (!loopEnded) {
        ops.push_back(std::move(op));
        wake();
        return;
      }
    }
    op(false);
  }

  void run(std::stop_token stop) {
    std::unique_lock held(stateMutex);
    while (!stop.stop_requested() && !finished) {
      runOps();
      if (finished) break;
      drain();
      if (finished) break;
      keepAlive();
      if (finished) break;
      if (amqp_frames_enqueued(state) || amqp_data_in_buffer(state)) {
        continue;
      }
      {
        std::lock_guard lock(opsMutex);
        if (!ops.empty()) continue;
      }
      pollfd fds[2] = {{amqp_get_sockfd(state), POLLIN, 0}, {wakeFd, POLLIN, 0}};
      // The state is free for direct use while the thread sleeps.
      held.unlock();
      int n = ::poll(fds, 2, pollMillis);
      held.lock();
      if (n > 0) {
        if (fds[0].revents != 0) {
          lastReceived = Clock::now();
        }
        if (fds[1].revents != 0) {
          std::uint64_t count;
          ssize_t r = ::read(wakeFd, &count, sizeof count);
          (void)r;
        }
      }
    }
    if (!finished) {
      // Stopped by the owner: end at once, without the close handshake.
      finish(CloseNotice{}, NotOpenError());
    }
    held.unlock();
    std::deque<Op> rest;
    {
      std::lock_guard lock(opsMutex);
      loopEnded = true;
      rest.swap(ops);
    }
    for (auto& op : rest) {
      op(false);
    }
  }

  void runOps() {
    std::deque<Op> batch;
    {
      std::lock_guard lock(opsMutex);
      batch.swap(ops);
    }
    while (!batch.empty()) {
      Op op = std::move(batch.front());
      batch.pop_front();
      op(!finished);
    }
  }

  void drain() {
    while (!finished) {
      amqp_frame_t frame;
      timeval zero{0, 0};
      int status = amqp_simple_wait_frame_noblock(state, &frame, &zero);
      if (status == AMQP_STATUS_TIMEOUT) {
        return;
      }
      if (status != AMQP_STATUS_OK) {
        transportFailure(status);
        return;
      }
      lastReceived = Clock::now();
      handleFrame(frame);
      amqp_maybe_release_buffers(state);
    }
  }

  void keepAlive() {
    const auto now = Clock::now();
    if (now - lastReceived > heartbeatDeadAfter) {
      transportFailure(AMQP_STATUS_HEARTBEAT_TIMEOUT);
      return;
    }
    if (now - lastHeartbeat >= heartbeatSendEvery) {
      lastHeartbeat = now;
      amqp_frame_t hb{};
      hb.frame_type = AMQP_FRAME_HEARTBEAT;
      hb.channel = 0;
      int status = amqp_send_frame(state, &hb);
      if (status != AMQP_STATUS_OK) {
        transportFailure(status);
      }
    }
  }

  void transportFailure(int status) {
    Error err = statusError(status);
    finish(closing ? CloseNotice{} : CloseNotice{true, err}, err);
  }

  // Ends the connection: every channel first, then the connection's own
  // listeners. Listeners hear of the end before waiting operations fail.
  void finish(const CloseNotice& notice, const Error& opError) {
    if (finished) return;
    finished = true;
    for (auto& [number, ch] : channels) {
      endChannel(ch, notice, notice.abnormal ? notice.reason : opError);
    }
    channels.clear();
    ending.End(notice);
    if (closeWaiter) {
      if (closing && !notice.abnormal) {
        closeWaiter->Set(Unit{}, opError == NotOpenError() ? Error() : opError);
      } else {
        closeWaiter->Fail(notice.abnormal ? notice.reason : opError);
      }
      closeWaiter.reset();
    }
    amqp_socket_t* sock = amqp_get_socket(state);
    if (sock != nullptr) {
      ::shutdown(amqp_get_sockfd(state), SHUT_RDWR);
    }
  }

  void endChannel(ChannelState& ch, const CloseNotice& notice, const Error& opError) {
    ch.shared->ending.End(notice);
    for (auto& [tag, sub] : ch.consumers) {
      sub->End();
    }
    ch.consumers.clear();
    while (!ch.rpcs.empty()) {
      Rpc rpc = std::move(ch.rpcs.front());
      ch.rpcs.pop_front();
      rpc.onError(opError);
    }
  }

  // Sends a method; a failed send breaks the connection.
  bool send(std::uint16_t channel, amqp_method_number_t id, void* method) {
    int status = amqp_send_method(state, channel, id, method);
    if (status != AMQP_STATUS_OK) {
      transportFailure(status);
      return false;
    }
    return true;
  }

  // The open channel with this number and shared state, or null.
  ChannelState* openChannel(std::uint16_t number, const std::shared_ptr<ChannelShared>& shared) {
    auto it = channels.find(number);
    if (it == channels.end() || it->second.shared != shared || it->second.closing) {
      return nullptr;
    }
    return &it->second;
  }

  // Queues `rpc` on the channel and sends the request.
  void call(std::uint16_t number, ChannelState& ch, amqp_method_number_t id, void* method, Rpc rpc) {
    ch.rpcs.push_back(std::move(rpc));
    send(number, id, method);  // a failure fails the rpc through finish()
  }

  void handleFrame(const amqp_frame_t& frame) {
    if (frame.channel == 0) {
      if (frame.frame_type != AMQP_FRAME_METHOD) return;
      const amqp_method_t& m = frame.payload.method;
      if (m.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* close = static_cast<amqp_connection_close_t*>(m.decoded);
        Error err = AmqpError(close->reply_code, text(close->reply_text));
        amqp_connection_close_ok_t ok{};
        amqp_send_method(state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        finish(closing ? CloseNotice{} : CloseNotice{true, err}, err);
      } else if (m.id == AMQP_CONNECTION_CLOSE_OK_METHOD) {
        finish(CloseNotice{}, NotOpenError());
      }
      return;
    }
    auto it = channels.find(frame.channel);
    if (it == channels.end()) {
      if (frame.frame_type == AMQP_FRAME_METHOD && frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD) {
        amqp_channel_close_ok_t ok{};
        send(frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      }
      return;
    }
    ChannelState& ch = it->second;
    switch (frame.frame_type) {
      case AMQP_FRAME_METHOD:
        handleMethod(frame.channel, ch, frame.payload.method);
        break;
      case AMQP_FRAME_HEADER: {
        if (!ch.assembling) return;
        ch.bodySize = frame.payload.properties.body_size;
        if (!ch.discard && frame.payload.properties.class_id == AMQP_BASIC_CLASS) {
          auto* p = static_cast<amqp_basic_properties_t*>(frame.payload.properties.decoded);
          if (p->_flags & AMQP_BASIC_CONTENT_TYPE_FLAG) ch.partial.ContentType = text(p->content_type);
          if (p->_flags & AMQP_BASIC_CORRELATION_ID_FLAG) ch.partial.CorrelationId = text(p->correlation_id);
          if (p->_flags & AMQP_BASIC_REPLY_TO_FLAG) ch.partial.ReplyTo = text(p->reply_to);
          if (p->_flags & AMQP_BASIC_MESSAGE_ID_FLAG) ch.partial.MessageId = text(p->message_id);
        }
        if (ch.bodySize == 0) completeDelivery(ch);
        break;
      }
      case AMQP_FRAME_BODY: {
        if (!ch.assembling) return;
        if (!ch.discard) ch.partial.Body += text(frame.payload.body_fragment);
        ch.bodySize -= std::min<std::uint64_t>(ch.bodySize, frame.payload.body_fragment.len);
        if (ch.bodySize == 0) completeDelivery(ch);
        break;
      }
      default:
        break;
    }
  }

  void completeDelivery(ChannelState& ch) {
    ch.assembling = false;
    if (ch.discard) {
      ch.discard = false;
      return;
    }
    auto it = ch.consumers.find(ch.partial.ConsumerTag);
    if (it != ch.consumers.end()) {
      it->second->Push(std::move(ch.partial));
    }
    ch.partial = Delivery{};
  }

  void handleMethod(std::uint16_t number, ChannelState& ch, const amqp_method_t& m) {
    switch (m.id) {
      case AMQP_CHANNEL_CLOSE_METHOD: {
        auto* close = static_cast<amqp_channel_close_t*>(m.decoded);
        Error err = AmqpError(close->reply_code, text(close->reply_text));
        amqp_channel_close_ok_t ok{};
        // Listeners first, then the waiting operations.
        CloseNotice notice = ch.closing ? CloseNotice{} : CloseNotice{true, err};
        ChannelState ended = std::move(ch);
        channels.erase(number);
        endChannel(ended, notice, err);
        send(number, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        return;
      }
      case AMQP_CHANNEL_CLOSE_OK_METHOD: {
        if (!ch.closing) {
          return;  // a late answer to a close on an earlier channel of this number
        }
        ChannelState ended = std::move(ch);
        channels.erase(number);
        // The close itself succeeded; anything still waiting did not.
        for (auto rpcIt = ended.rpcs.begin(); rpcIt != ended.rpcs.end(); ++rpcIt) {
          if (std::find(rpcIt->expected.begin(), rpcIt->expected.end(), AMQP_CHANNEL_CLOSE_OK_METHOD) !=
              rpcIt->expected.end()) {
            Rpc closeRpc = std::move(*rpcIt);
            ended.rpcs.erase(rpcIt);
            endChannel(ended, CloseNotice{}, NotOpenError());
            closeRpc.onReply(m.id, m.decoded);
            return;
          }
        }
        endChannel(ended, CloseNotice{}, NotOpenError());
        return;
      }
      case AMQP_BASIC_DELIVER_METHOD: {
        auto* d = static_cast<amqp_basic_deliver_t*>(m.decoded);
        ch.assembling = true;
        ch.discard = false;
        ch.partial = Delivery{};
        ch.partial.ConsumerTag = text(d->consumer_tag);
        ch.partial.DeliveryTag = d->delivery_tag;
        ch.partial.Redelivered = d->redelivered != 0;
        ch.partial.Exchange = text(d->exchange);
        ch.partial.RoutingKey = text(d->routing_key);
        ch.partial.Acker = makeAcker(number, ch.shared);
        ch.bodySize = 0;
        return;
      }
      case AMQP_BASIC_RETURN_METHOD:
        ch.assembling = true;
        ch.discard = true;
        return;
      case AMQP_BASIC_CANCEL_METHOD: {
        auto* c = static_cast<amqp_basic_cancel_t*>(m.decoded);
        std::string tag = text(c->consumer_tag);
        auto it = ch.consumers.find(tag);
        if (it != ch.consumers.end()) {
          it->second->End();
          ch.consumers.erase(it);
        }
        if (!c->nowait) {
          amqp_basic_cancel_ok_t ok{};
          ok.consumer_tag = bytesOf(tag);
          send(number, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
        }
        return;
      }
      default:
        break;
    }
    if (!ch.rpcs.empty()) {
      Rpc& front = ch.rpcs.front();
      if (std::find(front.expected.begin(), front.expected.end(), m.id) != front.expected.end()) {
        Rpc rpc = std::move(front);
        ch.rpcs.pop_front();
        rpc.onReply(m.id, m.decoded);
      }
    }
  }

  std::shared_ptr<Acknowledger> makeAcker(std::uint16_t number, std::shared_ptr<ChannelShared> shared);
};

namespace {

class ChannelAcker : public Acknowledger {
 public:
  ChannelAcker(std::weak_ptr<ClientConnection> conn, std::uint16_t number,
               std::shared_ptr<ChannelShared> shared)
      : conn_(std::move(conn)), number_(number), shared_(std::move(shared)) {}

  // Sends the acknowledgement from the I/O thread of `core`; NotOpenError()
  // when the delivering channel has ended.
  static Error ackNow(ConnectionCore& core, std::uint16_t number, const std::shared_ptr<ChannelShared>& shared,
                      std::uint64_t deliveryTag, bool multiple);

  bool SameConnection(const ClientConnection* conn) const { return conn_.lock().get() == conn; }
  std::uint16_t Number() const { return number_; }
  const std::shared_ptr<ChannelShared>& Shared() const { return shared_; }

  Error Ack(std::uint64_t deliveryTag, bool multiple) override {
    std::shared_ptr<ClientConnection> conn = conn_.lock();
    if (!conn || shared_->ending.Ended()) {
      return NotOpenError();
    }
    ConnectionCore& core = conn->Core();
    auto result = std::make_shared<Pending<Unit>>();
    core.post([&core, result, number = number_, shared = shared_, deliveryTag, multiple](bool alive) {
      Error err = alive ? ackNow(core, number, shared, deliveryTag, multiple) : NotOpenError();
      result->Set(Unit{}, err);
    });
    return result->Wait().second;
  }

 private:
  std::weak_ptr<ClientConnection> conn_;
  std::uint16_t number_;
  std::shared_ptr<ChannelShared> shared_;
};

}  // namespace

Error ChannelAcker::ackNow(ConnectionCore& core, std::uint16_t number, const std::shared_ptr<ChannelShared>& shared,
                          std::uint64_t deliveryTag, bool multiple) {
  if (core.openChannel(number, shared) == nullptr) {
    return NotOpenError();
  }
  amqp_basic_ack_t ack{};
  ack.delivery_tag = deliveryTag;
  ack.multiple = multiple ? 1 : 0;
  int status = amqp_send_method(core.state, number, AMQP_BASIC_ACK_METHOD, &ack);
  if (status != AMQP_STATUS_OK) {
    Error err = statusError(status);
    core.transportFailure(status);
    return err;
  }
  return Error();
}

std::shared_ptr<Acknowledger> ConnectionCore::makeAcker(std::uint16_t number,
                                                        std::shared_ptr<ChannelShared> shared) {
  return std::make_shared<ChannelAcker>(self, number, std::move(shared));
}

// ---- ClientConnection ----

ClientConnection::ClientConnection(std::unique_ptr<ConnectionCore> core) : core_(std::move(core)) {}

ClientConnection::~ClientConnection() = default;

std::pair<std::shared_ptr<ClientConnection>, Error> ClientConnection::Open(const std::string& url) {
  auto [ep, parseErr] = parseUrl(url);
  if (parseErr) {
    return {nullptr, parseErr};
  }
  auto core = std::make_unique<ConnectionCore>();
  core->state = amqp_new_connection();
  if (core->state == nullptr) {
    return {nullptr, Error("out of memory")};
  }
  timeval handshake{handshakeSeconds, 0};
  const std::string where = "dial " + hostPort(ep) + ": ";
  if (ep.tls) {
    amqp_socket_t* sock = amqp_ssl_socket_new(core->state);
    if (sock == nullptr) {
      return {nullptr, Error(where + "cannot create a TLS socket")};
    }
    amqp_ssl_socket_set_verify_peer(sock, 1);
    amqp_ssl_socket_set_verify_hostname(sock, 1);
    int status = amqp_ssl_socket_set_cacert(sock, systemCaBundle);
    if (status != AMQP_STATUS_OK) {
      return {nullptr, Error(where + "loading the system's certificate authorities: " +
                             amqp_error_string2(status))};
    }
    errno = 0;
    status = amqp_socket_open_noblock(sock, ep.host.c_str(), ep.port, &handshake);
    if (status != AMQP_STATUS_OK) {
      return {nullptr, Error(where + statusError(status).Text())};
    }
    int fd = amqp_get_sockfd(core->state);
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  } else {
    amqp_socket_t* sock = amqp_tcp_socket_new(core->state);
    if (sock == nullptr) {
      return {nullptr, Error(where + "cannot create a socket")};
    }
    auto [fd, err] = dialTcp(ep, std::chrono::seconds(handshakeSeconds));
    if (err) {
      return {nullptr, err};
    }
    amqp_tcp_socket_set_sockfd(sock, fd);
  }
  amqp_set_handshake_timeout(core->state, &handshake);

  // Ask for the broker's cancel notification, so that a subscription whose
  // queue goes away ends its stream.
  amqp_table_entry_t capability{};
  capability.key = amqp_cstring_bytes("consumer_cancel_notify");
  capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
  capability.value.value.boolean = 1;
  amqp_table_entry_t property{};
  property.key = amqp_cstring_bytes("capabilities");
  property.value.kind = AMQP_FIELD_KIND_TABLE;
  property.value.value.table.num_entries = 1;
  property.value.value.table.entries = &capability;
  amqp_table_t properties{1, &property};

  amqp_rpc_reply_t reply = amqp_login_with_properties(
      core->state, ep.vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, heartbeatSeconds, &properties,
      AMQP_SASL_METHOD_PLAIN, ep.user.c_str(), ep.password.c_str());
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    Error err = rpcError(reply);
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_connection_close_ok_t ok{};
      amqp_send_method(core->state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    } else if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      err = Error(where + err.Text());
    }
    return {nullptr, err};
  }
  core->channelMax = amqp_get_channel_max(core->state);
  if (core->channelMax <= 0) core->channelMax = 65535;
  core->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (core->wakeFd < 0) {
    return {nullptr, common::ErrnoError("eventfd", errno)};
  }
  core->lastReceived = core->lastHeartbeat = Clock::now();
  ConnectionCore* raw = core.get();
  auto conn = std::make_shared<ClientConnection>(std::move(core));
  raw->self = conn;
  raw->io = std::jthread([raw](std::stop_token stop) { raw->run(stop); });
  return {conn, Error()};
}

std::pair<std::shared_ptr<ClientChannel>, Error> ClientConnection::OpenChannel() {
  struct Opened {
    std::uint16_t number = 0;
    std::shared_ptr<ChannelShared> shared;
  };
  auto result = std::make_shared<Pending<Opened>>();
  ConnectionCore& core = *core_;
  core.post([&core, result](bool alive) {
    if (!alive) {
      result->Fail(NotOpenError());
      return;
    }
    int number = 0;
    for (int n = 1; n <= core.channelMax; ++n) {
      if (core.channels.find(static_cast<std::uint16_t>(n)) == core.channels.end()) {
        number = n;
        break;
      }
    }
    if (number == 0) {
      result->Fail(ChannelIdSpaceExhaustedError());
      return;
    }
    const auto num = static_cast<std::uint16_t>(number);
    ChannelState& ch = core.channels[num];
    ch.shared = std::make_shared<ChannelShared>();
    auto shared = ch.shared;
    amqp_channel_open_t open{};
    Rpc rpc;
    rpc.expected = {AMQP_CHANNEL_OPEN_OK_METHOD};
    rpc.onReply = [result, num, shared](amqp_method_number_t, void*) { result->Set(Opened{num, shared}, Error()); };
    rpc.onError = [result](const Error& e) { result->Fail(e); };
    core.call(num, ch, AMQP_CHANNEL_OPEN_METHOD, &open, std::move(rpc));
  });
  auto [opened, err] = result->Wait();
  if (err) {
    return {nullptr, err};
  }
  return {std::make_shared<ClientChannel>(shared_from_this(), opened.number, opened.shared), Error()};
}

std::shared_ptr<CloseListener> ClientConnection::NotifyClose() { return core_->ending.Listen(); }

Error ClientConnection::Close() {
  auto result = std::make_shared<Pending<Unit>>();
  ConnectionCore& core = *core_;
  core.post([&core, result](bool alive) {
    if (!alive || core.closing) {
      result->Fail(NotOpenError());
      return;
    }
    core.closing = true;
    core.closeWaiter = result;
    amqp_connection_close_t close{};
    close.reply_code = AMQP_REPLY_SUCCESS;
    close.reply_text = amqp_cstring_bytes("");
    core.send(0, AMQP_CONNECTION_CLOSE_METHOD, &close);
  });
  return result->Wait().second;
}

bool ClientConnection::IsClosed() const { return core_->ending.Ended(); }

// ---- ClientChannel ----

ClientChannel::ClientChannel(std::shared_ptr<ClientConnection> connection, std::uint16_t number,
                             std::shared_ptr<ChannelShared> shared)
    : connection_(std::move(connection)), number_(number), shared_(std::move(shared)) {}

ClientChannel::~ClientChannel() {
  if (shared_->ending.Ended()) {
    return;
  }
  ConnectionCore& core = connection_->Core();
  core.post([&core, number = number_, shared = shared_](bool alive) {
    ChannelState* ch = alive ? core.openChannel(number, shared) : nullptr;
    if (ch == nullptr) return;
    ch->closing = true;
    amqp_channel_close_t close{};
    close.reply_code = AMQP_REPLY_SUCCESS;
    close.reply_text = amqp_cstring_bytes("");
    Rpc rpc;
    rpc.expected = {AMQP_CHANNEL_CLOSE_OK_METHOD};
    rpc.onReply = [](amqp_method_number_t, void*) {};
    rpc.onError = [](const Error&) {};
    core.call(number, *ch, AMQP_CHANNEL_CLOSE_METHOD, &close, std::move(rpc));
  });
}

std::shared_ptr<CloseListener> ClientChannel::NotifyClose() { return shared_->ending.Listen(); }

bool ClientChannel::IsClosed() const { return shared_->ending.Ended(); }

namespace {

// Runs `body` on the I/O thread with the open channel, or fails `result`
// with the not-open error.
template <class T, class Body>
std::pair<T, Error> onChannel(ClientConnection& conn, std::uint16_t number,
                              const std::shared_ptr<ChannelShared>& shared, Body body) {
  auto result = std::make_shared<Pending<T>>();
  ConnectionCore& core = conn.Core();
  core.post([&core, result, number, shared, body = std::move(body)](bool alive) mutable {
    ChannelState* ch = alive ? core.openChannel(number, shared) : nullptr;
    if (ch == nullptr) {
      result->Fail(NotOpenError());
      return;
    }
    body(core, *ch, result);
  });
  return result->Wait();
}

}  // namespace

std::pair<QueueInfo, Error> ClientChannel::QueueDeclare(const std::string& name, bool passive, bool durable,
                                                        bool exclusive, bool autoDelete, bool noWait,
                                                        const Table& args) {
  const std::uint16_t number = number_;
  return onChannel<QueueInfo>(
      *connection_, number_, shared_,
      [=](ConnectionCore& core, ChannelState& ch, std::shared_ptr<Pending<QueueInfo>> result) {
        EncodedTable table(passive ? Table{} : args);
        amqp_queue_declare_t m{};
        m.queue = bytesOf(name);
        m.passive = passive ? 1 : 0;
        m.durable = !passive && durable ? 1 : 0;
        m.exclusive = !passive && exclusive ? 1 : 0;
        m.auto_delete = !passive && autoDelete ? 1 : 0;
        m.nowait = noWait ? 1 : 0;
        m.arguments = table.get();
        if (noWait) {
          if (core.send(number, AMQP_QUEUE_DECLARE_METHOD, &m)) {
            result->Set(QueueInfo{name, 0, 0}, Error());
          } else {
            result->Fail(NotOpenError());
          }
          return;
        }
        Rpc rpc;
        rpc.expected = {AMQP_QUEUE_DECLARE_OK_METHOD};
        rpc.onReply = [result](amqp_method_number_t, void* decoded) {
          auto* ok = static_cast<amqp_queue_declare_ok_t*>(decoded);
          result->Set(QueueInfo{text(ok->queue), ok->message_count, static_cast<std::int32_t>(ok->consumer_count)},
                      Error());
        };
        rpc.onError = [result](const Error& e) { result->Fail(e); };
        core.call(number, ch, AMQP_QUEUE_DECLARE_METHOD, &m, std::move(rpc));
      });
}

Error ClientChannel::Qos(int prefetchCount, int prefetchSize, bool global) {
  const std::uint16_t number = number_;
  return onChannel<Unit>(*connection_, number_, shared_,
                         [=](ConnectionCore& core, ChannelState& ch, std::shared_ptr<Pending<Unit>> result) {
                           amqp_basic_qos_t m{};
                           m.prefetch_count = static_cast<std::uint16_t>(prefetchCount);
                           m.prefetch_size = static_cast<std::uint32_t>(prefetchSize);
                           m.global = global ? 1 : 0;
                           Rpc rpc;
                           rpc.expected = {AMQP_BASIC_QOS_OK_METHOD};
                           rpc.onReply = [result](amqp_method_number_t, void*) { result->Set(Unit{}, Error()); };
                           rpc.onError = [result](const Error& e) { result->Fail(e); };
                           core.call(number, ch, AMQP_BASIC_QOS_METHOD, &m, std::move(rpc));
                         })
      .second;
}

std::pair<std::shared_ptr<Subscription>, Error> ClientChannel::Consume(const std::string& queue,
                                                                       const std::string& consumer,
                                                                       bool autoAck, bool exclusive,
                                                                       bool noLocal, bool noWait,
                                                                       const Table& args) {
  const std::uint16_t number = number_;
  using Result = std::shared_ptr<Subscription>;
  return onChannel<Result>(
      *connection_, number_, shared_,
      [=](ConnectionCore& core, ChannelState& ch, std::shared_ptr<Pending<Result>> result) {
        EncodedTable table(args);
        amqp_basic_consume_t m{};
        m.queue = bytesOf(queue);
        m.consumer_tag = bytesOf(consumer);
        m.no_local = noLocal ? 1 : 0;
        m.no_ack = autoAck ? 1 : 0;
        m.exclusive = exclusive ? 1 : 0;
        m.nowait = noWait ? 1 : 0;
        m.arguments = table.get();
        auto sub = std::make_shared<Subscription>();
        if (noWait) {
          ch.consumers[consumer] = sub;
          if (core.send(number, AMQP_BASIC_CONSUME_METHOD, &m)) {
            result->Set(sub, Error());
          } else {
            result->Fail(NotOpenError());
          }
          return;
        }
        Rpc rpc;
        rpc.expected = {AMQP_BASIC_CONSUME_OK_METHOD};
        ConnectionCore* corePtr = &core;
        auto shared = ch.shared;
        rpc.onReply = [result, sub, corePtr, number, shared](amqp_method_number_t, void* decoded) {
          auto* ok = static_cast<amqp_basic_consume_ok_t*>(decoded);
          ChannelState* open = corePtr->openChannel(number, shared);
          if (open == nullptr) {
            result->Fail(NotOpenError());
            return;
          }
          open->consumers[text(ok->consumer_tag)] = sub;
          result->Set(sub, Error());
        };
        rpc.onError = [result](const Error& e) { result->Fail(e); };
        core.call(number, ch, AMQP_BASIC_CONSUME_METHOD, &m, std::move(rpc));
      });
}

Error ClientChannel::Publish(const std::string& exchange, const std::string& key, bool mandatory,
                             bool immediate, const Publishing& msg) {
  const std::uint16_t number = number_;
  return onChannel<Unit>(
             *connection_, number_, shared_,
             [=](ConnectionCore& core, ChannelState&, std::shared_ptr<Pending<Unit>> result) {
               amqp_basic_properties_t props = propertiesOf(msg);
               int status = amqp_basic_publish(core.state, number, bytesOf(exchange), bytesOf(key),
                                               mandatory ? 1 : 0, immediate ? 1 : 0, &props, bytesOf(msg.Body));
               if (status != AMQP_STATUS_OK) {
                 Error err = statusError(status);
                 core.transportFailure(status);
                 result->Fail(err);
                 return;
               }
               result->Set(Unit{}, Error());
             })
      .second;
}

Error ClientChannel::PublishThenAck(const std::string& exchange, const std::string& key, bool mandatory,
                                    bool immediate, const Publishing& msg, const Delivery& delivery) {
  auto* acker = dynamic_cast<ChannelAcker*>(delivery.Acker.get());
  if (acker == nullptr || !acker->SameConnection(connection_.get())) {
    Error err = Publish(exchange, key, mandatory, immediate, msg);
    if (delivery.Acker) {
      delivery.Ack(false);
    }
    return err;
  }
  // Sent from this thread under the state lock: the reply and the
  // acknowledgement go out without a hop to the I/O thread and back.
  ConnectionCore& core = connection_->Core();
  std::unique_lock lock(core.stateMutex);
  if (core.finished) {
    return NotOpenError();
  }
  Error err;
  if (core.openChannel(number_, shared_) == nullptr) {
    err = NotOpenError();
  } else {
    amqp_basic_properties_t props = propertiesOf(msg);
    int status = amqp_basic_publish(core.state, number_, bytesOf(exchange), bytesOf(key), mandatory ? 1 : 0,
                                    immediate ? 1 : 0, &props, bytesOf(msg.Body));
    if (status != AMQP_STATUS_OK) {
      err = statusError(status);
      core.transportFailure(status);
    }
  }
  if (!core.finished) {
    ChannelAcker::ackNow(core, acker->Number(), acker->Shared(), delivery.DeliveryTag, false);
  }
  if (core.finished) {
    lock.unlock();
    core.wake();  // let the I/O thread see the end
  }
  return err;
}

Error ClientChannel::Ack(std::uint64_t deliveryTag, bool multiple) {
  ChannelAcker acker(connection_, number_, shared_);
  return acker.Ack(deliveryTag, multiple);
}

Error ClientChannel::Close() {
  const std::uint16_t number = number_;
  return onChannel<Unit>(*connection_, number_, shared_,
                         [=](ConnectionCore& core, ChannelState& ch, std::shared_ptr<Pending<Unit>> result) {
                           ch.closing = true;
                           amqp_channel_close_t m{};
                           m.reply_code = AMQP_REPLY_SUCCESS;
                           m.reply_text = amqp_cstring_bytes("");
                           Rpc rpc;
                           rpc.expected = {AMQP_CHANNEL_CLOSE_OK_METHOD};
                           rpc.onReply = [result](amqp_method_number_t, void*) { result->Set(Unit{}, Error()); };
                           rpc.onError = [result](const Error& e) { result->Fail(e); };
                           core.call(number, ch, AMQP_CHANNEL_CLOSE_METHOD, &m, std::move(rpc));
                         })
      .second;
}

}  // namespace rabbitmq
