/*
 * Runs one broker connection on its own I/O thread. run() loops over posted operations (runOps),
 * incoming frames (drain) and heartbeats (keepAlive), and between rounds sleeps in poll() on the
 * socket and a wake-up eventfd with the state lock released. Incoming frames are routed by
 * channel: channel 0 handles the connection's close, and other channels go to handleMethod, which
 * answers the oldest waiting Rpc and builds deliveries from method, header and body frames for
 * their Subscription. Every way to the end leads through finish(), which acts only once, while the
 * cut field lets failure() report why the socket was shut down rather than the raw status.
 */
#include "rabbitmq/engine.h"

#include <amqp_framing.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "common/log.h"

namespace rabbitmq {

using common::Error;

namespace {

// Half the heartbeat period: with heartbeatSeconds at 10, keepAlive sends a heartbeat every 5 s.
constexpr auto heartbeatSendEvery = std::chrono::seconds(heartbeatSeconds) / 2;
// The broker sends a heartbeat every 10 s at the latest; two missed ones
// mean the peer is gone.
constexpr auto heartbeatDeadAfter = std::chrono::seconds(heartbeatSeconds) * 2;
// The longest sleep in poll(), so keepAlive still runs about once a second when neither the socket
// nor the eventfd wakes the loop.
constexpr int pollMillis = 1000;

// Room for a body of `size` bytes in one block, rather than one regrown (and
// copied) fragment by fragment, so that the body is held once, never twice.
// False when the room cannot be had: the body is then passed over as it
// comes and the delivery goes on without it. Ending the connection instead
// would not help: the broker hands the same request over again once the
// link has recovered, and every queue of the connection would go down with
// it each time.
bool reserveBody(std::string& body, std::uint64_t size) {
  // The size comes from the broker's header frame, so a size above the configured maxBodySize, or
  // beyond what a string can hold, is refused before any allocation is tried.
  if (size > maxBodySize.load() || size > body.max_size()) {
    return false;
  }
  try {
    // The cast cannot truncate: size is already known to be at most max_size().
    body.reserve(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

std::string text(amqp_bytes_t bytes) {
  // An empty or null amqp_bytes_t gives an empty string, so a null pointer is never read.
  if (bytes.len == 0 || bytes.bytes == nullptr) {
    return {};
  }
  return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

amqp_bytes_t bytesOf(const std::string& s) {
  amqp_bytes_t b;
  b.len = s.size();
  // The const_cast is needed only because amqp_bytes_t holds a non-const pointer; the bytes are
  // borrowed from s, not copied.
  b.bytes = const_cast<char*>(s.data());
  return b;
}

Error statusError(int status) {
  // For socket and TCP statuses, errno gives the more specific cause; when errno is 0, the
  // library's text for the status is used.
  if ((status == AMQP_STATUS_SOCKET_ERROR || status == AMQP_STATUS_TCP_ERROR) && errno != 0) {
    return Error(std::strerror(errno));
  }
  return Error(amqp_error_string2(status));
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
      // A server exception carries either a connection.close or a channel.close, and both become
      // the same AmqpError text built from their reply code and reply text.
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

Error AmqpError(int code, const std::string& reason) {
  return Error("Exception (" + std::to_string(code) + ") Reason: " + common::Quote(reason));
}
// Both use reply code 504 and go through AmqpError, so they read like a broker exception. Equal
// errors can then be compared, as finish() does with NotOpenError().
Error NotOpenError() { return AmqpError(504, "channel/connection is not open"); }
Error ChannelIdSpaceExhaustedError() { return AmqpError(504, "channel id space exhausted"); }

// ---- ConnectionCore: the I/O thread ----

ConnectionCore::~ConnectionCore() {
  // joinable() is false when the I/O thread never started, so there is nothing to stop or cut.
  if (io.joinable()) {
    io.request_stop();
    // The wake ends the poll() at once instead of after up to pollMillis, so the loop sees the
    // stop request without delay.
    wake();
    // At once also when the thread is stuck in a send the broker does not take.
    cutSocket(Cut::Closed);
    // After the join, nothing but this destructor touches state or wakeFd, so the frees below
    // cannot overlap the loop.
    io.join();
  }
  if (wakeFd >= 0) {
    ::close(wakeFd);
  }
  if (state != nullptr) {
    amqp_destroy_connection(state);
  }
  // Last: nothing can cut any more.
  if (cutFd >= 0) {
    ::close(cutFd);
  }
}

void ConnectionCore::wake() {
  std::uint64_t one = 1;
  // Adds 1 to the eventfd counter, which makes wakeFd readable and ends the I/O thread's poll().
  // The result is ignored because a counter that cannot grow is still readable.
  ssize_t n = ::write(wakeFd, &one, sizeof one);
  (void)n;
}

void ConnectionCore::post(Op op) {
  {
    std::lock_guard lock(opsMutex);
    // loopEnded is read under the same lock that run() uses to set it. An op is therefore either
    // queued before run()'s final swap and failed there, or failed here, and it is never lost.
    if (!loopEnded) {
      ops.push_back(std::move(op));
      wake();
      return;
    }
  }
  // Runs on the caller's thread outside opsMutex, so the op may take that lock itself.
  op(false);
}

void ConnectionCore::run(std::stop_token stop) {
  std::unique_lock held(stateMutex);
  // finished is checked after each step because any of them may end the connection through
  // finish().
  while (!stop.stop_requested() && !finished) {
    runOps();
    if (finished) break;
    drain();
    if (finished) break;
    keepAlive();
    if (finished) break;
    // rabbitmq-c may already hold frames or bytes read earlier, which poll() would not report, so
    // the loop goes round again without sleeping.
    if (amqp_frames_enqueued(state) || amqp_data_in_buffer(state)) {
      continue;
    }
    {
      std::lock_guard lock(opsMutex);
      // Ops posted while this round ran are taken in the next round instead of after a sleep.
      if (!ops.empty()) continue;
    }
    pollfd fds[2] = {{amqp_get_sockfd(state), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // The state is free for direct use while the thread sleeps.
    held.unlock();
    // n is 0 on a timeout and negative on an error such as EINTR; either way a new round simply
    // starts.
    int n = ::poll(fds, 2, pollMillis);
    held.lock();
    if (n > 0) {
      if (fds[0].revents != 0) {
        // A readable socket counts as life for the heartbeat rule before the frame is even parsed.
        lastReceived = Clock::now();
      }
      if (fds[1].revents != 0) {
        std::uint64_t count;
        // Reading the eventfd resets its counter to 0, so the next poll() sleeps until the next
        // wake().
        ssize_t r = ::read(wakeFd, &count, sizeof count);
        (void)r;
      }
    }
  }
  // finished is still false here only when the loop left because a stop was requested.
  if (!finished) {
    // Stopped by the owner: end at once, without the close handshake.
    finish(CloseNotice{}, NotOpenError());
  }
  held.unlock();
  std::deque<Op> rest;
  {
    std::lock_guard lock(opsMutex);
    // From here post() fails new ops itself, and the swap collects those that got in before. Those
    // are failed outside the lock with alive false.
    loopEnded = true;
    rest.swap(ops);
  }
  for (auto& op : rest) {
    op(false);
  }
}

void ConnectionCore::cutIfStuck() {
  const Clock::time_point since = socketCallSince.load();
  // The epoch means no socket call is in progress. For example, a send that began 21 s ago is past
  // heartbeatDeadAfter (2 × 10 s = 20 s), so the socket is cut.
  if (since != Clock::time_point{} && Clock::now() - since > heartbeatDeadAfter) {
    cutSocket(Cut::DeadPeer);
  }
}

void ConnectionCore::cutSocket(Cut why) {
  Cut none = Cut::None;
  // The compare-exchange from None lets only the first cut record its reason and call shutdown(),
  // so a later Closed cannot replace DeadPeer.
  if (cutFd >= 0 && cut.compare_exchange_strong(none, why)) {
    ::shutdown(cutFd, SHUT_RDWR);
  }
}

Error ConnectionCore::failure(int status) {
  // The recorded cut wins over the status: a call whose socket was shut down under it fails with a
  // plain socket error that would hide the real cause.
  switch (cut.load()) {
    case Cut::DeadPeer:
      return statusError(AMQP_STATUS_HEARTBEAT_TIMEOUT);
    case Cut::Closed:
      return NotOpenError();
    case Cut::None:
      break;
  }
  return statusError(status);
}

void ConnectionCore::runOps() {
  // Swapping the queue out keeps opsMutex free while the ops run; ops posted meanwhile wait for
  // the next round.
  std::deque<Op> batch;
  {
    std::lock_guard lock(opsMutex);
    batch.swap(ops);
  }
  while (!batch.empty()) {
    Op op = std::move(batch.front());
    batch.pop_front();
    // Once an op ends the connection, the ops after it in the same batch run with alive false.
    op(!finished);
  }
}

void ConnectionCore::drain() {
  while (!finished) {
    amqp_frame_t frame;
    // A zero timeout makes the wait return AMQP_STATUS_TIMEOUT at once when no whole frame is
    // ready, so drain never blocks on the socket.
    timeval zero{0, 0};
    // Sends a heartbeat when one is due.
    int status = onSocket([&] { return amqp_simple_wait_frame_noblock(state, &frame, &zero); });
    if (status == AMQP_STATUS_TIMEOUT) {
      return;
    }
    if (status != AMQP_STATUS_OK) {
      transportFailure(status);
      return;
    }
    lastReceived = Clock::now();
    try {
      handleFrame(frame);
    } catch (const std::bad_alloc&) {
      // Out of memory for a frame's small things (a body too large to hold
      // is no failure, see reserveBody): the connection ends as when
      // rabbitmq-c itself runs out of memory.
      transportFailure(AMQP_STATUS_NO_MEMORY);
      return;
    }
    // Lets rabbitmq-c reuse or free its frame buffers between frames. Everything handleFrame keeps
    // was copied out through text().
    amqp_maybe_release_buffers(state);
  }
}

void ConnectionCore::keepAlive() {
  const auto now = Clock::now();
  // For example, with nothing heard for over 20 s, the connection ends as a heartbeat timeout.
  if (now - lastReceived > heartbeatDeadAfter) {
    transportFailure(AMQP_STATUS_HEARTBEAT_TIMEOUT);
    return;
  }
  if (now - lastHeartbeat >= heartbeatSendEvery) {
    // Set before the send, so a failed send is not retried; the failure ends the connection
    // instead.
    lastHeartbeat = now;
    amqp_frame_t hb{};
    hb.frame_type = AMQP_FRAME_HEARTBEAT;
    hb.channel = 0;
    int status = onSocket([&] { return amqp_send_frame(state, &hb); });
    if (status != AMQP_STATUS_OK) {
      transportFailure(status);
    }
  }
}

void ConnectionCore::transportFailure(int status) {
  // A Closed cut means the program ended the connection, so the socket error that follows is
  // reported as a normal close, not as a failure.
  if (cut.load() == Cut::Closed) {
    // Ended by the program: a close that waited too long, or the end of the
    // connection's object.
    finish(CloseNotice{}, NotOpenError());
    return;
  }
  Error err = failure(status);
  // When the program had asked for a close, listeners see a normal end; otherwise they see an
  // abnormal end carrying err.
  finish(closing ? CloseNotice{} : CloseNotice{true, err}, err);
}

void ConnectionCore::finish(const CloseNotice& notice, const Error& opError) {
  // Later calls do nothing, so the first reason to end is the one everyone hears.
  if (finished) return;
  finished = true;
  for (auto& [number, ch] : channels) {
    // Waiting operations get the abnormal reason when there is one, and opError otherwise.
    endChannel(ch, notice, notice.abnormal ? notice.reason : opError);
  }
  channels.clear();
  // The connection's own listeners hear of the end only after every channel has ended.
  ending.End(notice);
  if (closeWaiter) {
    // A close the program asked for that ended normally succeeds. NotOpenError, the error of a
    // normal end, therefore counts as success here.
    if (closing && !notice.abnormal) {
      closeWaiter->Set(Unit{}, opError == NotOpenError() ? Error() : opError);
    } else {
      closeWaiter->Fail(notice.abnormal ? notice.reason : opError);
    }
    closeWaiter.reset();
  }
  // Through the core's own descriptor: rabbitmq-c may have closed its own
  // already (a missed heartbeat), while the socket lives on in the
  // duplicate until the core goes, and the peer is to see the end now.
  if (cutFd >= 0) {
    ::shutdown(cutFd, SHUT_RDWR);
  }
}

void ConnectionCore::endChannel(ChannelState& ch, const CloseNotice& notice, const Error& opError) {
  // Order per channel: listeners, then consumers, then waiting Rpcs in the order they were sent.
  ch.shared->ending.End(notice);
  for (auto& [tag, sub] : ch.consumers) {
    // End drops the deliveries still queued, and readers blocked in Next return nullopt.
    sub->End();
  }
  ch.consumers.clear();
  while (!ch.rpcs.empty()) {
    Rpc rpc = std::move(ch.rpcs.front());
    ch.rpcs.pop_front();
    rpc.onError(opError);
  }
}

bool ConnectionCore::send(std::uint16_t channel, amqp_method_number_t id, void* method) {
  int status = onSocket([&] { return amqp_send_method(state, channel, id, method); });
  if (status != AMQP_STATUS_OK) {
    transportFailure(status);
    return false;
  }
  return true;
}

ChannelState* ConnectionCore::openChannel(std::uint16_t number, const std::shared_ptr<ChannelShared>& shared) {
  auto it = channels.find(number);
  // The shared state must match too, because a number can be reused after a close, and a holder of
  // the old channel's state must not reach the new one. A channel that is being closed counts as
  // not open.
  if (it == channels.end() || it->second.shared != shared || it->second.closing) {
    return nullptr;
  }
  return &it->second;
}

void ConnectionCore::call(std::uint16_t number, ChannelState& ch, amqp_method_number_t id, void* method, Rpc rpc) {
  // The Rpc is queued before the send, so that either the reply or the failure's finish() finds
  // it.
  ch.rpcs.push_back(std::move(rpc));
  send(number, id, method);  // a failure fails the rpc through finish()
}

void ConnectionCore::handleFrame(const amqp_frame_t& frame) {
  if (frame.channel == 0) {
    // Only methods matter on channel 0; heartbeat frames already refreshed lastReceived in drain.
    if (frame.frame_type != AMQP_FRAME_METHOD) return;
    const amqp_method_t& m = frame.payload.method;
    if (m.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* close = static_cast<amqp_connection_close_t*>(m.decoded);
      Error err = AmqpError(close->reply_code, text(close->reply_text));
      amqp_connection_close_ok_t ok{};
      // close-ok goes out before finish(), whose shutdown would leave no socket to send it on. Its
      // status is ignored because the connection ends either way.
      onSocket([&] { return amqp_send_method(state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok); });
      finish(closing ? CloseNotice{} : CloseNotice{true, err}, err);
    } else if (m.id == AMQP_CONNECTION_CLOSE_OK_METHOD) {
      // close-ok answers the program's own connection.close, so this is a normal end.
      finish(CloseNotice{}, NotOpenError());
    }
    return;
  }
  auto it = channels.find(frame.channel);
  if (it == channels.end()) {
    // A channel.close for a channel not held here still gets its close-ok; every other frame for
    // an unknown channel is dropped.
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
      // Header and body frames that arrive outside a delivery or return are ignored.
      if (!ch.assembling) return;
      ch.bodySize = frame.payload.properties.body_size;
      if (!ch.discard && frame.payload.properties.class_id == AMQP_BASIC_CLASS) {
        auto* p = static_cast<amqp_basic_properties_t*>(frame.payload.properties.decoded);
        if (p->_flags & AMQP_BASIC_CONTENT_TYPE_FLAG) ch.partial.ContentType = text(p->content_type);
        if (p->_flags & AMQP_BASIC_CORRELATION_ID_FLAG) ch.partial.CorrelationId = text(p->correlation_id);
        if (p->_flags & AMQP_BASIC_REPLY_TO_FLAG) ch.partial.ReplyTo = text(p->reply_to);
        if (p->_flags & AMQP_BASIC_MESSAGE_ID_FLAG) ch.partial.MessageId = text(p->message_id);
      }
      if (!ch.discard) {
        ch.partial.BodySize = ch.bodySize;
        // TooLarge when no room could be reserved; the body frames are then counted but not kept.
        ch.partial.TooLarge = !reserveBody(ch.partial.Body, ch.bodySize);
      }
      // A body size of 0 completes the delivery at once, since no body frame will follow.
      if (ch.bodySize == 0) completeDelivery(ch);
      break;
    }
    case AMQP_FRAME_BODY: {
      if (!ch.assembling) return;
      if (!ch.discard && !ch.partial.TooLarge && frame.payload.body_fragment.len > 0) {
        ch.partial.Body.append(static_cast<const char*>(frame.payload.body_fragment.bytes),
                               frame.payload.body_fragment.len);
      }
      // min keeps the count from wrapping when a fragment is longer than what is left. For
      // example, 10 bytes left and a 16-byte fragment leave 0, which completes the delivery.
      ch.bodySize -= std::min<std::uint64_t>(ch.bodySize, frame.payload.body_fragment.len);
      if (ch.bodySize == 0) completeDelivery(ch);
      break;
    }
    default:
      break;
  }
}

void ConnectionCore::completeDelivery(ChannelState& ch) {
  ch.assembling = false;
  // A basic.return's content is dropped; only the flags are reset.
  if (ch.discard) {
    ch.discard = false;
    return;
  }
  // A delivery whose consumer is no longer registered, for instance one cancelled meanwhile, is
  // dropped.
  auto it = ch.consumers.find(ch.partial.ConsumerTag);
  if (it != ch.consumers.end()) {
    it->second->Push(std::move(ch.partial));
  }
  ch.partial = Delivery{};
}

void ConnectionCore::handleMethod(std::uint16_t number, ChannelState& ch, const amqp_method_t& m) {
  switch (m.id) {
    case AMQP_CHANNEL_CLOSE_METHOD: {
      auto* close = static_cast<amqp_channel_close_t*>(m.decoded);
      Error err = AmqpError(close->reply_code, text(close->reply_text));
      amqp_channel_close_ok_t ok{};
      // Listeners first, then the waiting operations.
      CloseNotice notice = ch.closing ? CloseNotice{} : CloseNotice{true, err};
      // The channel is moved out and erased before anyone is told, so it has already left channels
      // when the listeners and Rpc callbacks run.
      ChannelState ended = std::move(ch);
      channels.erase(number);
      endChannel(ended, notice, err);
      // The close-ok goes out last; if it fails, the connection ends through transportFailure.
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
          // Erasing invalidates rpcIt, which is why the loop returns right after.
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
      // A new basic.deliver restarts assembly and drops any partial delivery left on the channel.
      ch.assembling = true;
      ch.discard = false;
      ch.partial = Delivery{};
      ch.partial.ConsumerTag = text(d->consumer_tag);
      ch.partial.DeliveryTag = d->delivery_tag;
      ch.partial.Redelivered = d->redelivered != 0;
      ch.partial.Exchange = text(d->exchange);
      ch.partial.RoutingKey = text(d->routing_key);
      // The acker keeps the channel number and shared state, so an ack after the channel ended, or
      // after its number was reused, is refused by openChannel.
      ch.partial.Acker = makeAcker(number, ch.shared);
      ch.bodySize = 0;
      return;
    }
    case AMQP_BASIC_RETURN_METHOD:
      ch.assembling = true;
      // A returned message's header and body are still read to keep the frame sequence, but they
      // are thrown away.
      ch.discard = true;
      return;
    case AMQP_BASIC_CANCEL_METHOD: {
      auto* c = static_cast<amqp_basic_cancel_t*>(m.decoded);
      std::string tag = text(c->consumer_tag);
      auto it = ch.consumers.find(tag);
      if (it != ch.consumers.end()) {
        // Unlike End, Cancel keeps the queued deliveries, so readers can still take them before
        // Next returns nullopt.
        it->second->Cancel();
        ch.consumers.erase(it);
      }
      if (!c->nowait) {
        amqp_basic_cancel_ok_t ok{};
        // tag is local and lives until send() returns, which bytesOf requires.
        ok.consumer_tag = bytesOf(tag);
        send(number, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
      }
      return;
    }
    default:
      break;
  }
  // Any other method answers the oldest Rpc when its id is one that Rpc expects. A method that
  // does not match is dropped, and the Rpc keeps waiting.
  if (!ch.rpcs.empty()) {
    Rpc& front = ch.rpcs.front();
    if (std::find(front.expected.begin(), front.expected.end(), m.id) != front.expected.end()) {
      Rpc rpc = std::move(front);
      ch.rpcs.pop_front();
      rpc.onReply(m.id, m.decoded);
    }
  }
}

// ---- Acknowledgements ----

Error ChannelAcker::ackNow(ConnectionCore& core, std::uint16_t number, const std::shared_ptr<ChannelShared>& shared,
                          std::uint64_t deliveryTag, bool multiple) {
  if (core.openChannel(number, shared) == nullptr) {
    return NotOpenError();
  }
  amqp_basic_ack_t ack{};
  ack.delivery_tag = deliveryTag;
  ack.multiple = multiple ? 1 : 0;
  int status = core.onSocket([&] { return amqp_send_method(core.state, number, AMQP_BASIC_ACK_METHOD, &ack); });
  if (status != AMQP_STATUS_OK) {
    // The error is taken before transportFailure ends the connection, so the caller gets the same
    // error as the waiting operations.
    Error err = core.failure(status);
    core.transportFailure(status);
    return err;
  }
  return Error();
}

Error ChannelAcker::Ack(std::uint64_t deliveryTag, bool multiple) {
  std::shared_ptr<ClientConnection> conn = conn_.lock();
  // An ack for a dropped connection or an ended channel fails here without a round trip to the I/O
  // thread.
  if (!conn || shared_->ending.Ended()) {
    return NotOpenError();
  }
  ConnectionCore& core = conn->Core();
  auto result = std::make_shared<Pending<Unit>>();
  // The closure captures the core by reference, not the connection, as engine.h requires. The conn
  // held by this frame keeps the core alive until Wait returns.
  core.post([&core, result, number = number_, shared = shared_, deliveryTag, multiple](bool alive) {
    Error err = alive ? ackNow(core, number, shared, deliveryTag, multiple) : NotOpenError();
    result->Set(Unit{}, err);
  });
  // Blocks until the I/O thread has run the op, or until post() has failed it at once with alive
  // false.
  return result->Wait().second;
}

std::shared_ptr<Acknowledger> ConnectionCore::makeAcker(std::uint16_t number,
                                                        std::shared_ptr<ChannelShared> shared) {
  return std::make_shared<ChannelAcker>(self, number, std::move(shared));
}

}  // namespace rabbitmq
