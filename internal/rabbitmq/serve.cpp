#include <condition_variable>
#include <mutex>

#include "common/log.h"
#include "common/thread.h"
#include "rabbitmq/connection.h"
#include "rabbitmq/decoding_stack.h"

namespace rabbitmq {

namespace {

// The link's failure lines: "<what>: <the error's text>".
void logFailure(const char* what, const common::Error& err) { common::Logf("%s: %s", what, err.Text().c_str()); }

// The set-up's failures that the declaration on a live task's behalf logs too.
constexpr const char* channelFailed = "Failed to open a channel";
constexpr const char* declareFailed = "Failed to declare a queue";

// Takes the deliveries one at a time: the reply goes out on the Channel's
// current client channel, the acknowledgement to the delivering one, also
// after a failed publish. This loop sends both itself, one right behind the
// other, under the client connection's state lock while its I/O thread
// sleeps (ClientChannel::PublishThenAck): the broker, which holds the next
// request back until the acknowledgement (prefetch 1), gets it without a hop
// between threads. Only after a recovery, when the delivering channel is on
// an older client connection than the current one, does each go through its
// own connection's I/O thread.
//
// A request whose body was too large to hold is answered without its
// handler, with an empty reply as a failed request as a rule gets, and
// acknowledged like any other, so that the broker does not hand it over
// again.
void requestLoop(std::stop_token stop, const std::string& queue, Channel& channel, Deliveries& deliveries,
                 const Handler& action) {
  while (std::optional<Delivery> delivery = deliveries.Receive(stop)) {
    std::string reply;
    if (delivery->TooLarge) {
      common::Logf("Request too large to hold on queue '%s': %llu bytes", queue.c_str(),
                   static_cast<unsigned long long>(delivery->BodySize));
    }
    if (!action) {
      reply = "unknown request";
    } else if (!delivery->TooLarge) {
      reply = action(delivery->Body).first;
    }
    Publishing msg;
    msg.ContentType = "text/plain";
    msg.CorrelationId = delivery->CorrelationId;
    msg.Body = std::move(reply);
    common::Error err = channel.Client()->PublishThenAck("", delivery->ReplyTo, false, false, msg, *delivery);
    if (err) {
      logFailure("Failed to publish a message", err);
    }
  }
}

}  // namespace

std::pair<QueueInfo, common::Error> DeclareServedQueue(ClientChannel& channel, const std::string& queue) {
  return channel.QueueDeclare(queue, false, true, false, false, false, Table{{"x-queue-type", std::string("classic")}});
}

void RedeclareServedQueue(Connection& conn, const std::string& queue) {
  auto [channel, err] = conn.Client()->OpenChannel();
  if (err) {
    logFailure(channelFailed, err);
    return;
  }
  if (auto [declared, declareErr] = DeclareServedQueue(*channel, queue); declareErr) {
    logFailure(declareFailed, declareErr);
  }
  (void)channel->Close();
}

void Connection::Serve(const std::string& queue, Handler action) { Serve(queue, std::move(action), std::stop_token()); }

void Connection::Serve(const std::string& queue, Handler action, std::stop_token stop) {
  auto [channel, err] = Channel();
  if (err) {
    logFailure(channelFailed, err);
    return;
  }
  // The client channel is fetched for each step and not kept: a served queue
  // lives for months, and its first client channel would otherwise keep an
  // ended client connection (socket, buffers, I/O thread) for as long.
  auto [declared, declareErr] = DeclareServedQueue(*channel->Client(), queue);
  if (declareErr) {
    logFailure(declareFailed, declareErr);
    channel->Close();
    return;
  }
  if (common::Error qosErr = channel->Qos(1, 0, false)) {
    logFailure("Failed to set QoS", qosErr);
    channel->Close();
    return;
  }
  const std::string consumerName = "consumer-" + declared.Name;
  // The only failures left are threads that cannot be started; the state
  // loop serves the queue again on a later cycle.
  auto [deliveries, consumeErr] = channel->Consume(declared.Name, consumerName, false, true, false, false, {});
  if (consumeErr) {
    logFailure("Failed to start a thread", consumeErr);
    channel->Close();
    return;
  }
  // Init-captures, not the bindings themselves: clang 14 cannot capture a
  // structured binding. The loop sends on the client connection's state
  // itself, and a send that cannot go out for a heartbeat's time (a broker
  // that has stopped reading, as under a resource alarm) makes rabbitmq-c
  // read and decode the waiting frames on this thread.
  auto [loop, loopErr] = common::StartThreadWithExtraStack(
      decodingStack, [&, &channel = channel, &deliveries = deliveries](std::stop_token loopStop) {
        requestLoop(loopStop, queue, *channel, *deliveries, action);
      });
  if (loopErr) {
    logFailure("Failed to start a thread", loopErr);
    channel->Close();
    return;
  }
  common::Logf("Open queue: %s", queue.c_str());

  // Parked for good; the request loop does the work.
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait(lock, stop, [] { return false; });
}

}  // namespace rabbitmq
