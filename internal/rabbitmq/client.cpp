/*
 * Connects to an AMQP broker through rabbitmq-c and runs its channels. Open parses the URL, dials
 * and logs in, sets up an eventfd and a duplicate of the socket descriptor, and starts the I/O
 * thread running ConnectionCore::run. Most operations post a closure to that thread through
 * ConnectionCore::post and block on a shared Pending result. The closure finds the channel's state
 * through openChannel, given the number and the ChannelShared, and either sends a method straight
 * away or registers an Rpc whose onReply or onError settles the Pending. PublishThenAck instead
 * writes from the caller's thread under the core's stateMutex.
 */
#include "rabbitmq/client.h"

#include <amqp.h>
#include <amqp_framing.h>
#include <fcntl.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <vector>

#include "common/thread.h"
#include "rabbitmq/decoding_stack.h"
#include "rabbitmq/dial.h"
#include "rabbitmq/engine.h"
#include "rabbitmq/uri.h"

namespace rabbitmq {

using common::Error;

namespace {

// The properties of a published message: only those the message sets.
amqp_basic_properties_t propertiesOf(const Publishing& msg) {
  amqp_basic_properties_t props{};
  // A property gets its flag only when non-empty, so an empty ContentType or CorrelationId is left
  // out of the frame rather than sent as an empty string.
  if (!msg.ContentType.empty()) {
    props._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
    // These bytes point into msg's strings, so msg must outlive the send.
    props.content_type = bytesOf(msg.ContentType);
  }
  if (!msg.CorrelationId.empty()) {
    props._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
    props.correlation_id = bytesOf(msg.CorrelationId);
  }
  return props;
}

// Keeps the encoded form of a Table alive while a method is sent.
class EncodedTable {
 public:
  // Keeps its own copy: the encoded entries point into it.
  explicit EncodedTable(Table table) : source_(std::move(table)) {
    entries_.reserve(source_.size());
    // Each variant alternative maps to its AMQP field kind. A string is tagged UTF8 and points
    // into the copy held in source_.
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
    // An empty table gets zero entries and a null pointer.
    table_.entries = entries_.empty() ? nullptr : entries_.data();
  }
  // Copying is deleted because table_ points into entries_ and the entries point into source_: a
  // copy would still point into the original.
  EncodedTable(const EncodedTable&) = delete;
  EncodedTable& operator=(const EncodedTable&) = delete;
  amqp_table_t get() const { return table_; }

 private:
  Table source_;
  std::vector<amqp_table_entry_t> entries_;
  amqp_table_t table_{};
};

// Runs `body` on the I/O thread with the open channel, or fails `result`
// with the not-open error (also when the connection is gone).
template <class T, class Body>
std::pair<T, Error> onChannel(const std::weak_ptr<ClientConnection>& connection, std::uint16_t number,
                              const std::shared_ptr<ChannelShared>& shared, Body body) {
  const std::shared_ptr<ClientConnection> conn = connection.lock();
  // A connection that is already destroyed fails here, without posting anything.
  if (!conn) {
    return {T{}, NotOpenError()};
  }
  // Shared between the caller and the posted closure, since the closure or an Rpc callback it
  // registers settles it later on the I/O thread.
  auto result = std::make_shared<Pending<T>>();
  ConnectionCore& core = conn->Core();
  core.post([&core, result, number, shared, body = std::move(body)](bool alive) mutable {
    // alive is false when the connection ended before the closure ran. That case, and a channel
    // that openChannel does not give back, both end in NotOpenError.
    ChannelState* ch = alive ? core.openChannel(number, shared) : nullptr;
    if (ch == nullptr) {
      result->Fail(NotOpenError());
      return;
    }
    body(core, *ch, result);
  });
  // Blocks the caller until body, or an Rpc that body registers, sets or fails the result.
  return result->Wait();
}

}  // namespace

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
  if (Error err = dialAndLogIn(core->state, ep)) {
    return {nullptr, err};
  }
  core->channelMax = amqp_get_channel_max(core->state);
  // A non-positive channel maximum from the negotiation is taken as 65535, the largest uint16
  // number.
  if (core->channelMax <= 0) core->channelMax = 65535;
  core->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (core->wakeFd < 0) {
    return {nullptr, common::ErrnoError("eventfd", errno)};
  }
  // A second descriptor for the same socket, duplicated with close-on-exec, kept next to
  // rabbitmq-c's own.
  core->cutFd = ::fcntl(amqp_get_sockfd(core->state), F_DUPFD_CLOEXEC, 0);
  if (core->cutFd < 0) {
    return {nullptr, common::ErrnoError("dup", errno)};
  }
  core->lastReceived = core->lastHeartbeat = Clock::now();
  ConnectionCore* raw = core.get();
  auto conn = std::make_shared<ClientConnection>(std::move(core));
  // The back reference is in place before the thread starts, so run never sees it unset.
  raw->self = conn;
  auto [io, ioErr] =
      common::StartThreadWithExtraStack(decodingStack, [raw](std::stop_token stop) { raw->run(stop); });
  if (ioErr) {
    return {nullptr, ioErr.Wrap("starting a thread")};  // the connection ends with `conn`
  }
  raw->io = std::move(io);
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
    // Channel 0 belongs to the connection itself, so the search starts at 1 and takes the lowest
    // free number: with 1 and 3 in use, 2 is picked.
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
    // The map entry is made before channel.open goes out, so an OpenChannel posted after this one
    // picks another number even before open-ok arrives.
    ChannelState& ch = core.channels[num];
    ch.shared = std::make_shared<ChannelShared>();
    auto shared = ch.shared;
    amqp_channel_open_t open{};
    Rpc rpc;
    rpc.expected = {AMQP_CHANNEL_OPEN_OK_METHOD};
    // open-ok hands back the number and shared state. The caller wraps them in a ClientChannel
    // that holds only a weak pointer to this connection.
    rpc.onReply = [result, num, shared](amqp_method_number_t, void*) { result->Set(Opened{num, shared}, Error()); };
    rpc.onError = [result](const Error& e) { result->Fail(e); };
    core.call(num, ch, AMQP_CHANNEL_OPEN_METHOD, &open, std::move(rpc));
  });
  auto [opened, err] = result->Wait();
  if (err) {
    return {nullptr, err};
  }
  // shared_from_this needs the connection to be owned by a shared_ptr, as Open arranges.
  return {std::make_shared<ClientChannel>(shared_from_this(), opened.number, opened.shared), Error()};
}

std::shared_ptr<CloseListener> ClientConnection::NotifyClose() { return core_->ending.Listen(); }

Error ClientConnection::Close() {
  auto result = std::make_shared<Pending<Unit>>();
  ConnectionCore& core = *core_;
  core.post([&core, result](bool alive) {
    // A second Close, or one after the connection has ended, fails with NotOpenError without
    // sending anything.
    if (!alive || core.closing) {
      result->Fail(NotOpenError());
      return;
    }
    core.closing = true;
    // The result is parked in closeWaiter, to be settled when close-ok or the failure arrives.
    core.closeWaiter = result;
    amqp_connection_close_t close{};
    close.reply_code = AMQP_REPLY_SUCCESS;
    close.reply_text = amqp_cstring_bytes("");
    core.send(0, AMQP_CONNECTION_CLOSE_METHOD, &close);
  });
  // done holds the settled pair, or is empty once closeWait has passed.
  if (auto done = result->WaitFor(closeWait.load())) {
    return done->second;
  }
  // No confirmation in time: a broker that takes no more bytes (the close,
  // or a send before it, never goes out) or does not answer. The connection
  // ends at once, as when it is destroyed; the close's thread then finishes
  // it without waiting on anyone.
  core.cutSocket(ConnectionCore::Cut::Closed);
  (void)result->WaitFor(closeWait.load());
  return statusError(AMQP_STATUS_TIMEOUT);
}

void ClientConnection::EndIfStuck() { core_->cutIfStuck(); }

bool ClientConnection::IsClosed() const { return core_->ending.Ended(); }

// ---- ClientChannel ----

ClientChannel::ClientChannel(std::weak_ptr<ClientConnection> connection, std::uint16_t number,
                             std::shared_ptr<ChannelShared> shared)
    : connection_(std::move(connection)), number_(number), shared_(std::move(shared)) {}

ClientChannel::~ClientChannel() {
  const std::shared_ptr<ClientConnection> conn = connection_.lock();
  // Nothing is sent when the connection is gone or the channel has already ended.
  if (!conn || shared_->ending.Ended()) {
    return;
  }
  ConnectionCore& core = conn->Core();
  // Posted without waiting, so destruction never blocks. Both callbacks of the Rpc ignore close-ok
  // and any error.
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

std::pair<QueueInfo, Error> ClientChannel::QueueDeclare(const std::string& name, bool passive, bool durable,
                                                        bool exclusive, bool autoDelete, bool noWait,
                                                        const Table& args) {
  const std::uint16_t number = number_;
  return onChannel<QueueInfo>(
      connection_, number_, shared_,
      [=](ConnectionCore& core, ChannelState& ch, std::shared_ptr<Pending<QueueInfo>> result) {
        // In passive mode the arguments become an empty table, and durable, exclusive and
        // autoDelete are sent as 0 whatever the caller passed.
        EncodedTable table(passive ? Table{} : args);
        amqp_queue_declare_t m{};
        m.queue = bytesOf(name);
        m.passive = passive ? 1 : 0;
        m.durable = !passive && durable ? 1 : 0;
        m.exclusive = !passive && exclusive ? 1 : 0;
        m.auto_delete = !passive && autoDelete ? 1 : 0;
        m.nowait = noWait ? 1 : 0;
        m.arguments = table.get();
        // With noWait the broker sends no reply. Success only means the frame went out, and
        // QueueInfo echoes the requested name with zero counts, so an empty name comes back empty
        // rather than as a name the broker made up.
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
          // Name and counts come from declare-ok; consumer_count is cast to int32.
          result->Set(QueueInfo{text(ok->queue), ok->message_count, static_cast<std::int32_t>(ok->consumer_count)},
                      Error());
        };
        rpc.onError = [result](const Error& e) { result->Fail(e); };
        core.call(number, ch, AMQP_QUEUE_DECLARE_METHOD, &m, std::move(rpc));
      });
}

Error ClientChannel::Qos(int prefetchCount, int prefetchSize, bool global) {
  const std::uint16_t number = number_;
  return onChannel<Unit>(connection_, number_, shared_,
                         [=](ConnectionCore& core, ChannelState& ch, std::shared_ptr<Pending<Unit>> result) {
                           amqp_basic_qos_t m{};
                           // Values are cut to the field widths: a prefetchCount of 70000 becomes
                           // 4464.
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
      connection_, number_, shared_,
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
          // With noWait the subscription is filed under the requested tag before the method goes
          // out, because no consume-ok will arrive to file it later.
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
          // The reply comes later on the I/O thread, so the channel is looked up again. The
          // subscription is filed under consume-ok's tag, which is the broker's own when
          // `consumer` was empty.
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
             connection_, number_, shared_,
             [=](ConnectionCore& core, ChannelState&, std::shared_ptr<Pending<Unit>> result) {
               amqp_basic_properties_t props = propertiesOf(msg);
               // basic.publish has no reply, so no Rpc is registered: the status of the write is
               // the result.
               int status = core.onSocket([&] {
                 return amqp_basic_publish(core.state, number, bytesOf(exchange), bytesOf(key), mandatory ? 1 : 0,
                                           immediate ? 1 : 0, &props, bytesOf(msg.Body));
               });
               if (status != AMQP_STATUS_OK) {
                 // The error is built from the status before transportFailure acts on it, and the
                 // caller receives that error.
                 Error err = core.failure(status);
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
  // The fast path needs a ChannelAcker from this same, still-living connection. Any other acker,
  // an absent one, or a gone connection takes the slow path: Publish through the I/O thread, then
  // the delivery's own Ack.
  auto* acker = dynamic_cast<ChannelAcker*>(delivery.Acker.get());
  const std::shared_ptr<ClientConnection> conn = connection_.lock();
  if (acker == nullptr || !conn || !acker->SameConnection(conn.get())) {
    Error err = Publish(exchange, key, mandatory, immediate, msg);
    // The ack is tried even after a failed publish, and its result is dropped.
    if (delivery.Acker) {
      delivery.Ack(false);
    }
    return err;
  }
  // Sent from this thread under the state lock: the reply and the
  // acknowledgement go out without a hop to the I/O thread and back.
  ConnectionCore& core = conn->Core();
  std::unique_lock lock(core.stateMutex);
  // Once the connection has finished nothing is sent, not even the ack.
  if (core.finished) {
    return NotOpenError();
  }
  Error err;
  if (core.openChannel(number_, shared_) == nullptr) {
    err = NotOpenError();
  } else {
    amqp_basic_properties_t props = propertiesOf(msg);
    // Should the broker stop taking bytes, the connection watcher ends the
    // connection under this send (ClientConnection::EndIfStuck).
    int status = core.onSocket([&] {
      return amqp_basic_publish(core.state, number_, bytesOf(exchange), bytesOf(key), mandatory ? 1 : 0,
                                immediate ? 1 : 0, &props, bytesOf(msg.Body));
    });
    if (status != AMQP_STATUS_OK) {
      err = core.failure(status);
      core.transportFailure(status);
    }
  }
  // Skipped when the publish's failure finished the connection. The ack goes out with the
  // delivering channel's number and shared state, which may differ from this channel's.
  if (!core.finished) {
    ChannelAcker::ackNow(core, acker->Number(), acker->Shared(), delivery.DeliveryTag, false);
  }
  if (core.finished) {
    // The lock is released first, so the woken I/O thread can take stateMutex at once.
    lock.unlock();
    core.wake();  // let the I/O thread see the end
  }
  return err;
}

Error ClientChannel::Ack(std::uint64_t deliveryTag, bool multiple) {
  // A temporary ChannelAcker bound to this channel's number and shared state does the work, the
  // same path a delivery's own acker takes.
  ChannelAcker acker(connection_, number_, shared_);
  return acker.Ack(deliveryTag, multiple);
}

Error ClientChannel::Close() {
  const std::uint16_t number = number_;
  return onChannel<Unit>(connection_, number_, shared_,
                         [=](ConnectionCore& core, ChannelState& ch, std::shared_ptr<Pending<Unit>> result) {
                           // Marked closing before channel.close is sent. The Pending is settled
                           // by close-ok, or failed through onError.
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
